// Segment-based groupwise registration: one resolution level of all subjects'
// tissue label volumes at once, reported through Qt signals.
#pragma once

#include "GroupwiseEngine.h"

#include <QObject>
#include <QString>

class Alg_GroupwiseRegistration : public QObject, public GroupwiseEngine {
    Q_OBJECT
public:
    explicit Alg_GroupwiseRegistration(QObject *parent = nullptr);

    // One level (record->ResolutionLevel) for record->SubjectNumber subjects;
    // names are header paths. Throws OrvaneError on file and matrix failures.
    void GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names);
    // Prints nothing: the dialog shows the parameters itself.
    void PrintParms(Definition_of_Groupwise *) {}

    void setProgress(int value) { progress_ = value; }
    int progress() const { return progress_; }

signals:
    void valueChanged(int value);
    void sourceChanged(const QString &text);

protected:
    void ReportStatus(const char *text) override;
    void ReportBanner(const char *text) override;
    void ReportProgressStep() override;

private:
    int progress_ = 0;
};
