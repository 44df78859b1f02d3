#include "Alg_GroupwiseRegistration.h"

Alg_GroupwiseRegistration::Alg_GroupwiseRegistration(QObject *parent) : QObject(parent) {}

void Alg_GroupwiseRegistration::GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names)
{
    RunGroupwiseLevel(record, names);
}

void Alg_GroupwiseRegistration::ReportStatus(const char *text)
{
    emit sourceChanged(QString::fromUtf8(text));
}

void Alg_GroupwiseRegistration::ReportBanner(const char *text)
{
    emit sourceChanged(QString::fromUtf8(text));
}

void Alg_GroupwiseRegistration::ReportProgressStep()
{
    ++progress_;
    emit valueChanged(progress_);
}
