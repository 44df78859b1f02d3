// Renders the results viewer on a finished run's folder into a PNG file, for
// looking at it by eye (under Xvfb or the offscreen platform):
//   results_viewer_screenshot <run-folder> <out.png> [view [subject [plane [slice [zoom]]]]]
// view: mean, outlines, jacobian, rounds or timepoints (default mean);
// subject: index into the run's subjects from 0; plane: axial, coronal or
// sagittal; slice: from 0 (default the middle one); zoom: percent (default 100).
#include "ResultsViewer.h"

#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QSlider>
#include <QSpinBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <run-folder> <out.png> [view [subject [plane [slice [zoom]]]]]\n", argv[0]);
        return 2;
    }
    ResultsViewer viewer(QString::fromLocal8Bit(argv[1]));
    if (!viewer.isOpen()) {
        std::fprintf(stderr, "%s\n", qPrintable(viewer.problem()));
        return 1;
    }
    using View = ResultsViewer::View;
    if (argc > 3) {
        const struct {
            const char *name;
            View view;
        } views[] = {{"mean", View::MeanAndSubject}, {"outlines", View::TissueOutlines}, {"jacobian", View::Jacobian},
                     {"rounds", View::Rounds},       {"timepoints", View::TimePoints}};
        bool known = false;
        for (const auto &v : views)
            if (std::strcmp(argv[3], v.name) == 0) {
                viewer.setView(v.view);
                known = true;
            }
        if (!known) {
            std::fprintf(stderr, "unknown view %s\n", argv[3]);
            return 2;
        }
    }
    if (argc > 4)
        viewer.setSubject(std::atoi(argv[4]));
    if (argc > 5) {
        const char *plane = argv[5];
        viewer.setPlane(std::strcmp(plane, "coronal") == 0    ? Plane::Coronal
                        : std::strcmp(plane, "sagittal") == 0 ? Plane::Sagittal
                                                              : Plane::Axial);
    }
    if (argc > 6 && std::atoi(argv[6]) >= 0)
        viewer.sliceSlider()->setValue(std::atoi(argv[6]));
    if (argc > 7)
        viewer.zoomChoice()->setValue(std::atoi(argv[7]));
    viewer.resize(1280, 760);
    viewer.show();
    app.processEvents();
    const QString out = QString::fromLocal8Bit(argv[2]);
    if (!viewer.grab().save(out)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(out));
        return 1;
    }
    std::printf("wrote %s: %s\n", qPrintable(out), qPrintable(viewer.statusText()));
    return 0;
}
