/*
 * Passes the Qt parent on to the signalling engine, adding no behaviour.
 */
#include "Alg_GroupwiseRegistration.h"

Alg_GroupwiseRegistration::Alg_GroupwiseRegistration(QObject *parent) : SignallingGroupwiseEngine(parent) {}
