// Intensity-based groupwise registration of grey-value volumes: the groupwise
// level algorithm with intensity attributes, intensity driving voxels and the
// intensity similarity plugged in.
#pragma once

#include "GroupwiseEngine.h"

#include <QObject>
#include <QString>

class Alg_Intensity_GroupwiseRegistration : public QObject, public GroupwiseEngine {
    Q_OBJECT
public:
    explicit Alg_Intensity_GroupwiseRegistration(QObject *parent = nullptr);

    // One level (record->ResolutionLevel); names are header paths of grey-value
    // volumes with square slices. Throws OrvaneError on file and matrix failures.
    void GroupwiseRegistration_Core(Definition_of_Groupwise *record, char **names);

    void setProgress(int value) { progress_ = value; }
    int progress() const { return progress_; }

signals:
    void valueChanged(int value);
    void sourceChanged(const QString &text);

private:
    int progress_ = 0;
};
