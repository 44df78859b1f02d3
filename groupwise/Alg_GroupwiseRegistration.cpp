#include "Alg_GroupwiseRegistration.h"

Alg_GroupwiseRegistration::Alg_GroupwiseRegistration(QObject *parent) : SignallingGroupwiseEngine(parent) {}

void Alg_GroupwiseRegistration::GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names)
{
    RunGroupwiseLevel(record, names);
}

