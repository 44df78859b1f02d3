/*
 * Relays engine reports as Qt signals; status and banner text both go out through sourceChanged,
 * so receivers cannot tell them apart.
 */
#include "SignallingGroupwiseEngine.h"

SignallingGroupwiseEngine::SignallingGroupwiseEngine(QObject *parent) : QObject(parent) {}

void SignallingGroupwiseEngine::ReportStatus(const char *text)
{
    emit sourceChanged(QString::fromUtf8(text));
}

void SignallingGroupwiseEngine::ReportBanner(const char *text)
{
    emit sourceChanged(QString::fromUtf8(text));
}

void SignallingGroupwiseEngine::ReportProgressStep()
{
    // Counted before emitting, so after setProgress(0) the first step sends 1.
    ++progress_;
    emit valueChanged(progress_);
}
