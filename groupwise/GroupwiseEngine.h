// The groupwise level algorithm, written once. Its faces (segment-based with
// signals, intensity-based, headless) differ only in how they report and in
// the attribute policy they plug in.
#pragma once

#include "Groupwise_Def.h"
#include "mvcd.h"

class GroupwiseEngine {
public:
    GroupwiseEngine();
    virtual ~GroupwiseEngine();
};
