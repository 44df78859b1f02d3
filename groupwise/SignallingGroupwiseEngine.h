// The groupwise level algorithm with its reports turned into Qt signals: the
// common base of the engines the dialog drives (segment- and intensity-based).
#pragma once

#include "GroupwiseEngine.h"

#include <QObject>
#include <QString>

class SignallingGroupwiseEngine : public QObject, public GroupwiseEngine {
    Q_OBJECT
public:
    explicit SignallingGroupwiseEngine(QObject *parent = nullptr);

    void setProgress(int value) { progress_ = value; }
    int progress() const { return progress_; }

signals:
    void valueChanged(int value);
    void sourceChanged(const QString &text);

protected:
    // Status and banner lines become sourceChanged; every progress step
    // advances the counter and emits valueChanged.
    void ReportStatus(const char *text) override;
    void ReportBanner(const char *text) override;
    void ReportProgressStep() override;

private:
    int progress_ = 0;
};
