// Segment-based groupwise registration without a window: the same level
// algorithm and files as Alg_GroupwiseRegistration, reporting on the console.
#pragma once

#include "GroupwiseEngine.h"

class Alg_GroupwiseRegistration_noGUI : public GroupwiseEngine {
public:
    Alg_GroupwiseRegistration_noGUI();

    // The parameter block printed once before the three levels.
    void PrintParms(Definition_of_Groupwise *record) override;

protected:
    void ReportReading(const char *imagePath) override;
};
