// Segment-based groupwise registration: one resolution level of all subjects'
// tissue label volumes at once (GroupwiseRegistration_Core), reported through
// Qt signals. PrintParms prints nothing: the dialog shows the parameters itself.
#pragma once

#include "SignallingGroupwiseEngine.h"

class Alg_GroupwiseRegistration : public SignallingGroupwiseEngine {
    Q_OBJECT
public:
    explicit Alg_GroupwiseRegistration(QObject *parent = nullptr);
};
