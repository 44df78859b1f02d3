// Segment-based groupwise registration: one resolution level of all subjects'
// tissue label volumes at once, reported through Qt signals.
#pragma once

#include "SignallingGroupwiseEngine.h"

class Alg_GroupwiseRegistration : public SignallingGroupwiseEngine {
    Q_OBJECT
public:
    explicit Alg_GroupwiseRegistration(QObject *parent = nullptr);

    // One level (record->ResolutionLevel) for record->SubjectNumber subjects;
    // names are header paths. Throws OrvaneError on file and matrix failures.
    void GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names);
    // Prints nothing: the dialog shows the parameters itself.
    void PrintParms(Definition_of_Groupwise *) {}
};
