// The results viewer: a window that shows a finished run's folder of any
// pipeline (groupwise, pairwise, longitudinal, group mean) as orthogonal
// slices with a slice slider and zoom, in one of several views:
//   "Mean and subject"      the group mean (or the template) beside a chosen
//                           subject, before registration (the subject in its
//                           own space, the mean of the inputs) and after it;
//   "Tissue outlines"       the mean's tissues outlined over the subject;
//   "Jacobian determinant"  the determinant of the subject's field in colour,
//                           with its colour bar;
//   "Group-mean rounds"     the mean after every round, and the subject's
//                           volume after every round (group mean);
//   "Time points"           a sequence's time points side by side in the
//                           common space, and as given (longitudinal);
// and the run's parameters and times from its record.
#pragma once

#include "ResultVolumes.h"
#include "RunFolder.h"

#include <QDialog>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSlider;
class QSpinBox;

// The drawing of the viewer: captioned pictures in rows, and a colour bar.
class SliceCanvas : public QWidget {
    Q_OBJECT
public:
    struct Panel {
        QImage image;
        QString caption;
        int row = 0;
    };
    explicit SliceCanvas(QWidget *parent = nullptr);
    void setPanels(std::vector<Panel> panels, QImage colourBar = QImage(), QStringList colourBarLabels = {});
    const std::vector<Panel> &panels() const { return panels_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QSize layoutSize() const;
    std::vector<Panel> panels_;
    QImage colourBar_;
    QStringList colourBarLabels_;
};

class ResultsViewer : public QDialog {
    Q_OBJECT
public:
    enum class View { MeanAndSubject, TissueOutlines, Jacobian, Rounds, TimePoints };

    // Shows the run whose folder (or record file) is path; see isOpen().
    explicit ResultsViewer(const QString &path, QWidget *parent = nullptr);
    ~ResultsViewer() override;

    // False when the folder holds no finished run to show; problem() says why.
    bool isOpen() const { return open_; }
    QString problem() const { return problem_; }
    const RunFolder &run() const { return run_; }

    // The views this run offers, in the order of the view list.
    const std::vector<View> &views() const { return views_; }
    void setView(View view);
    void setSubject(int index);
    void setPlane(Plane plane);

    QComboBox *viewChoice() const { return view_; }
    QComboBox *subjectChoice() const { return subject_; }
    QSlider *sliceSlider() const { return slice_; }
    QSpinBox *zoomChoice() const { return zoom_; }
    SliceCanvas *canvas() const { return canvas_; }
    // The line under the pictures: the slice, or what could not be shown.
    QString statusText() const;
    // What the canvas draws now, as a picture.
    QImage picture() const;

private slots:
    void redraw();
    void planeChanged();

private:
    const ViewVolume *volume(const QString &path, const ViewVolume *gridOf = nullptr);
    // The grid a result image without header lies on (nullptr for an image with one).
    const ViewVolume *headerlessGrid(const QString &path);
    // The subject in the common space (nullptr when the run wrote none).
    const ViewVolume *warpedOf(const RunSubject &s);
    // Adds the volume at path to a group's summary without keeping it.
    void gather(GroupSummary &group, const QString &path);
    // The group mean (or template) and its tissues, worked out once.
    void summariseAfter();
    const ViewVolume *meanAfter();
    const ViewVolume *meanBefore();
    const ViewVolume *tissuesAfter();
    const ViewVolume *jacobian(size_t subject);
    // The volume whose slices the slider walks (the first one drawn).
    const ViewVolume *reference();
    void addPanel(std::vector<SliceCanvas::Panel> &panels, const ViewVolume *v, const QString &caption, int row,
                  const ViewVolume *outlines = nullptr);
    void fillSubjects();
    View currentView() const;
    SliceSpec spec(const ViewVolume &v) const;

    RunFolder run_;
    bool open_ = false;
    QString problem_;
    QStringList missing_; // what the last drawing could not show

    std::vector<View> views_;
    QComboBox *view_ = nullptr;
    QComboBox *subject_ = nullptr;
    QComboBox *plane_ = nullptr;
    QSlider *slice_ = nullptr;
    QLabel *sliceLabel_ = nullptr;
    QSpinBox *zoom_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    SliceCanvas *canvas_ = nullptr;
    QLabel *status_ = nullptr;
    QPlainTextEdit *details_ = nullptr;

    std::map<QString, std::unique_ptr<ViewVolume>> volumes_;
    std::map<QString, QString> failures_;
    std::unique_ptr<ViewVolume> meanAfter_, meanBefore_, tissuesAfter_;
    bool afterDone_ = false, meanBeforeDone_ = false;
    std::map<size_t, std::unique_ptr<ViewVolume>> jacobians_;
};

// Opens the viewer on a run folder as a window of its own (child of parent,
// deleted when closed). A folder with several pairwise records asks which
// one; a folder without a finished run's record says so in a warning box (the
// prompt seam) and opens nothing. Returns the viewer, or nullptr.
ResultsViewer *OpenResultsViewer(QWidget *parent, const QString &folder);

// Adds the "View results" button (object name "pushButton_ViewResults",
// disabled until enableViewResults) to a dialog: at the end of the progress
// bar's row (in the bar's layout when it has one, else in the bar's place,
// the bar made shorter). Clicking it opens the viewer on folder().
QPushButton *AddViewResultsButton(QDialog *dialog, QProgressBar *bar, std::function<QString()> folder);
