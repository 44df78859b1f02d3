/*
 * Draws a finished run as captioned slice pictures on a dark canvas, with the run's summary beside
 * them. Changes of view, subject, slice or zoom go to redraw(); a change of plane goes to
 * planeChanged(), which resets the slider and then redraws. redraw() gets volumes from loaders
 * that return nullptr for what cannot be had and note failures in missing_, makes panels of them,
 * hands these to SliceCanvas and writes the notes into the status line. Pointers into the volume
 * cache hold until a later redraw() empties it, so means, tissues and Jacobian maps live in
 * members of their own.
 */
#include "ResultsViewer.h"

#include "FittedWindow.h"

#include "ReportPictures.h"
#include "UserPrompts.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace {

// Pixels around and between panels. layoutSize() and paintEvent() both count with it and must do
// so alike, or the canvas size no longer fits what is painted.
const int kGap = 10;
const int kColourBarWidth = 24;
// Pixels the largest extent of the first volume takes at a zoom of 100 %.
const double kBaseExtent = 220.0;
// Volumes read for drawing that stay in memory between drawings.
const size_t kCachedVolumes = 12;

// A pairwise run has a template in place of a group mean, so the flag changes the first name and
// no other. The default label shares the last case, which gives every path a return value.
QString ViewName(ResultsViewer::View v, bool pairwise)
{
    switch (v) {
    case ResultsViewer::View::MeanAndSubject:
        return pairwise ? QObject::tr("Template and subject") : QObject::tr("Mean and subject");
    case ResultsViewer::View::TissueOutlines:
        return QObject::tr("Tissue outlines");
    case ResultsViewer::View::Jacobian:
        return QObject::tr("Jacobian determinant");
    case ResultsViewer::View::Rounds:
        return QObject::tr("Group-mean rounds");
    case ResultsViewer::View::TimePoints:
    default:
        return QObject::tr("Time points");
    }
}

} // namespace

// ---- SliceCanvas ------------------------------------------------------------

SliceCanvas::SliceCanvas(QWidget *parent) : QWidget(parent)
{
    setObjectName("sliceCanvas");
    // paintEvent() draws no background itself; without this flag a plain QWidget would not fill
    // itself with the dark Window colour set below.
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(40, 40, 40));
    p.setColor(QPalette::WindowText, Qt::white);
    setPalette(p);
}

void SliceCanvas::setPanels(std::vector<Panel> panels, QImage colourBar, QStringList colourBarLabels)
{
    panels_ = std::move(panels);
    // Layout and painting start a new row whenever the row number changes, so panels of one row
    // must be neighbours. The stable sort keeps their order from left to right: the time point
    // view adds rows 0, 1, 0, 1 and gets 0, 0, 1, 1 with the time points still in sequence.
    std::stable_sort(panels_.begin(), panels_.end(), [](const Panel &a, const Panel &b) { return a.row < b.row; });
    colourBar_ = std::move(colourBar);
    colourBarLabels_ = std::move(colourBarLabels);
    const QSize size = layoutSize();
    // The scroll area does not resize its widget, so the canvas has to take its new size here for
    // the scroll bars to follow the zoom.
    setMinimumSize(size);
    resize(size);
    update();
}

// Walks the panels as paintEvent() does, without drawing; a change to one needs the same change in
// the other. Two pictures of 220 by 220 with narrower captions in one row give a width of 10 + 230
// + 230 = 470 and, at a caption height of 20, a height of 10 + 20 + 220 + 10 = 260.
QSize SliceCanvas::layoutSize() const
{
    const int captionHeight = fontMetrics().height() + 4;
    int width = 0, height = kGap;
    int row = -1, rowWidth = kGap, rowHeight = 0;
    for (const Panel &p : panels_) {
        if (p.row != row) {
            height += rowHeight;
            width = std::max(width, rowWidth);
            row = p.row;
            rowWidth = kGap;
            rowHeight = 0;
        }
        // A caption wider than its picture widens the panel, so that it does not run into the
        // neighbour.
        const int w = std::max(p.image.width(), fontMetrics().horizontalAdvance(p.caption));
        rowWidth += w + kGap;
        rowHeight = std::max(rowHeight, captionHeight + p.image.height() + kGap);
    }
    // The loop adds a row's height when the next row begins, so the last row is still to be added
    // here.
    height += rowHeight;
    width = std::max(width, rowWidth);
    if (!colourBar_.isNull())
        width += kColourBarWidth + 6 * fontMetrics().horizontalAdvance('0') + kGap;
    // With no panels the sums stay at 10 by 10; the lower bounds keep the canvas visible.
    return QSize(std::max(width, 200), std::max(height, 100));
}

QSize SliceCanvas::sizeHint() const
{
    return layoutSize();
}

// Expects panels_ sorted by row, as setPanels() leaves them. After the loop, right is the end of
// the widest row with its gap included, and rowHeight belongs to the last row; the colour bar is
// placed from these two.
void SliceCanvas::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(Qt::white);
    const int captionHeight = fontMetrics().height() + 4;
    int y = kGap, x = kGap, row = panels_.empty() ? 0 : panels_.front().row, rowHeight = 0;
    int right = 0;
    for (const Panel &p : panels_) {
        if (p.row != row) {
            y += rowHeight;
            x = kGap;
            rowHeight = 0;
            row = p.row;
        }
        painter.drawText(QRect(x, y, std::max(p.image.width(), fontMetrics().horizontalAdvance(p.caption)), captionHeight),
                         Qt::AlignLeft | Qt::AlignVCenter, p.caption);
        painter.drawImage(QPoint(x, y + captionHeight), p.image);
        const int w = std::max(p.image.width(), fontMetrics().horizontalAdvance(p.caption));
        x += w + kGap;
        right = std::max(right, x);
        rowHeight = std::max(rowHeight, captionHeight + p.image.height() + kGap);
    }
    if (!colourBar_.isNull()) {
        // Vertical bar: the highest value at the top; labels beside it, top to bottom.
        const int top = kGap + captionHeight;
        // Takes away what the loop added around the tallest picture of the row: 250 - 20 - 10
        // gives 220 again. This fits a bar beside a single row, as in the Jacobian view, the one
        // view that sets a bar.
        const int height = std::max(120, rowHeight - captionHeight - kGap);
        // The bar arrives lying down, so it is scaled with its length as width and then turned a
        // quarter counterclockwise. That takes its right end to the top, so the picture must run
        // from the lowest value on the left to the highest on the right.
        QImage bar = colourBar_.scaled(height, kColourBarWidth).transformed(QTransform().rotate(-90));
        painter.drawImage(QPoint(right, top), bar);
        painter.drawRect(QRect(right, top, kColourBarWidth - 1, height - 1));
        const int n = int(colourBarLabels_.size());
        for (int i = 0; i < n; ++i) {
            // Spreads the labels evenly from the first to the last pixel row: five labels on a
            // height of 221 fall at 0, 55, 110, 165 and 220 below the top. A single label goes to
            // the top, which also avoids dividing by zero.
            const int ly = n > 1 ? top + i * (height - 1) / (n - 1) : top;
            painter.drawLine(right + kColourBarWidth, ly, right + kColourBarWidth + 4, ly);
            // The point given to drawText is the baseline, so half the ascent is added to centre
            // the text on its tick.
            painter.drawText(QPoint(right + kColourBarWidth + 6, ly + fontMetrics().ascent() / 2), colourBarLabels_[i]);
        }
    }
}

// ---- ResultsViewer ----------------------------------------------------------

ResultsViewer::ResultsViewer(const QString &path, QWidget *parent) : QDialog(parent)
{
    setObjectName("ResultsViewer");
    setWindowFlag(Qt::WindowMaximizeButtonHint, true);
    setSizeGripEnabled(true);
    // A constructor cannot return a failure, so the outcome is kept in open_ and problem_; callers
    // ask isOpen() before they show the window.
    open_ = run_.open(path, &problem_);
    setWindowTitle(open_ ? tr("Results of the %1 run in %2").arg(run_.pipeline(), run_.folder()) : tr("Results"));

    view_ = new QComboBox;
    view_->setObjectName("comboBox_View");
    subject_ = new QComboBox;
    subject_->setObjectName("comboBox_Subject");
    subject_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    plane_ = new QComboBox;
    plane_->setObjectName("comboBox_Plane");
    // The index in this list is cast to Plane and back in setPlane(), spec() and planeChanged(),
    // so the entries must stay in the order of that enumeration.
    plane_->addItems({tr("Axial"), tr("Coronal"), tr("Sagittal")});
    slice_ = new QSlider(Qt::Horizontal);
    slice_->setObjectName("horizontalSlider_Slice");
    slice_->setMinimumWidth(160);
    sliceLabel_ = new QLabel;
    sliceLabel_->setObjectName("label_Slice");
    zoom_ = new QSpinBox;
    zoom_->setObjectName("spinBox_Zoom");
    // With 220 pixels at 100 %, the largest extent of the reference volume runs from 55 pixels at
    // 25 % to 1760 at 800 %.
    zoom_->setRange(25, 800);
    zoom_->setSingleStep(25);
    zoom_->setValue(100);
    zoom_->setSuffix(" %");

    auto *controls = new QHBoxLayout;
    controls->addWidget(new QLabel(tr("View")));
    controls->addWidget(view_);
    controls->addWidget(new QLabel(tr("Subject")));
    controls->addWidget(subject_);
    controls->addWidget(new QLabel(tr("Plane")));
    controls->addWidget(plane_);
    controls->addWidget(new QLabel(tr("Slice")));
    controls->addWidget(slice_, 1);
    controls->addWidget(sliceLabel_);
    controls->addWidget(new QLabel(tr("Zoom")));
    controls->addWidget(zoom_);

    canvas_ = new SliceCanvas;
    scroll_ = new QScrollArea;
    scroll_->setObjectName("scrollArea_Slices");
    scroll_->setWidget(canvas_);
    // The canvas sets its own size in setPanels(); a resizable widget would be fitted to the
    // viewport instead.
    scroll_->setWidgetResizable(false);
    scroll_->setBackgroundRole(QPalette::Dark);
    status_ = new QLabel;
    status_->setObjectName("label_Status");
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details_ = new QPlainTextEdit;
    details_->setObjectName("plainTextEdit_Run");
    details_->setReadOnly(true);
    details_->setLineWrapMode(QPlainTextEdit::NoWrap);

    auto *left = new QWidget;
    auto *leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(scroll_, 1);
    leftLayout->addWidget(status_);
    auto *split = new QSplitter(Qt::Horizontal);
    split->addWidget(left);
    split->addWidget(details_);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);

    auto *close = new QPushButton(tr("Close"));
    close->setObjectName("pushButton_Close");
    // Push buttons in a QDialog are auto-default, so Enter in the zoom box could otherwise press
    // Close.
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(close);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(controls);
    layout->addWidget(split, 1);
    layout->addLayout(bottom);
    resize(1100, 700);

    // Without a run the lists stay empty and no signal is connected, so nothing here starts a
    // drawing.
    if (!open_) {
        status_->setText(problem_);
        for (QWidget *w : std::initializer_list<QWidget *>{view_, subject_, plane_, slice_, zoom_})
            w->setEnabled(false);
        return;
    }
    details_->setPlainText(run_.summaryLines().join('\n'));

    const QString pipeline = run_.pipeline();
    // views_ and the entries of view_ are filled in the same order, since currentView() and
    // setView() use the list index as the index into views_. The last two views depend on the
    // pipeline, so an index does not stand for the same view in every run.
    views_.push_back(View::MeanAndSubject);
    views_.push_back(View::TissueOutlines);
    views_.push_back(View::Jacobian);
    if (pipeline == "groupmean" && !run_.meanRounds().isEmpty())
        views_.push_back(View::Rounds);
    if (pipeline == "longitudinal")
        views_.push_back(View::TimePoints);
    for (View v : views_)
        view_->addItem(ViewName(v, pipeline == "pairwise"));
    fillSubjects();

    // Connected after the lists are filled: the first item added to a combo box changes its
    // current index, which would start a drawing before the slider has its range.
    connect(view_, &QComboBox::currentIndexChanged, this, &ResultsViewer::redraw);
    connect(subject_, &QComboBox::currentIndexChanged, this, &ResultsViewer::redraw);
    connect(plane_, &QComboBox::currentIndexChanged, this, &ResultsViewer::planeChanged);
    connect(slice_, &QSlider::valueChanged, this, &ResultsViewer::redraw);
    connect(zoom_, &QSpinBox::valueChanged, this, &ResultsViewer::redraw);
    // Sets the slider range for the first plane and makes the first drawing.
    planeChanged();
}

ResultsViewer::~ResultsViewer() = default;

// Keeps the order of run_.subjects(), because redraw() uses the list index to look up the subject.
void ResultsViewer::fillSubjects()
{
    subject_->clear();
    for (const RunSubject &s : run_.subjects())
        subject_->addItem(s.name);
}

// Falls back to the first kind of view when the list has no current entry (index -1).
ResultsViewer::View ResultsViewer::currentView() const
{
    const int i = view_->currentIndex();
    return i >= 0 && i < int(views_.size()) ? views_[size_t(i)] : View::MeanAndSubject;
}

// A view that this run does not offer leaves the choice as it is. A real change reaches redraw()
// through the list's signal.
void ResultsViewer::setView(View view)
{
    const auto it = std::find(views_.begin(), views_.end(), view);
    if (it != views_.end())
        view_->setCurrentIndex(int(it - views_.begin()));
}

void ResultsViewer::setSubject(int index)
{
    subject_->setCurrentIndex(index);
}

void ResultsViewer::setPlane(Plane plane)
{
    plane_->setCurrentIndex(int(plane));
}

QString ResultsViewer::statusText() const
{
    return status_->text();
}

// grab() renders the whole canvas, including parts scrolled out of sight.
QImage ResultsViewer::picture() const
{
    return canvas_->grab().toImage();
}

// Reads a volume once and keeps it under its path; gridOf matters only for that first read, as a
// cached volume is returned whatever grid is asked for. An empty path gives nullptr without a
// note. The map owns the volumes through unique_ptr, so adding others does not move them, and a
// returned pointer holds until redraw() clears the cache.
const ViewVolume *ResultsViewer::volume(const QString &path, const ViewVolume *gridOf)
{
    if (path.isEmpty())
        return nullptr;
    const auto it = volumes_.find(path);
    if (it != volumes_.end())
        return it->second.get();
    // A failed path is not read again while the window lives, but its message is added once more,
    // because missing_ starts empty at each drawing.
    if (failures_.count(path)) {
        missing_ << failures_[path];
        return nullptr;
    }
    try {
        auto v = std::make_unique<ViewVolume>(LoadViewVolume(path, gridOf));
        const ViewVolume *p = v.get();
        volumes_[path] = std::move(v);
        return p;
    } catch (const std::exception &e) {
        failures_[path] = QString::fromLocal8Bit(e.what());
        missing_ << failures_[path];
        return nullptr;
    }
}

// For "a/x.img" this looks for "a/x.hdr" and returns nullptr if that file exists, as it does for
// names with another ending. In a group-mean run it goes through summariseAfter(), which reads the
// mean without a call back to here, so the two do not recurse.
const ViewVolume *ResultsViewer::headerlessGrid(const QString &path)
{
    if (!path.endsWith(".img") || QFileInfo(path.left(path.size() - 4) + ".hdr").isFile())
        return nullptr;
    // The common space has the grid of the inputs (one for the whole group),
    // or of the group mean.
    if (run_.pipeline() == "groupmean")
        return meanAfter();
    return run_.subjects().empty() ? nullptr : volume(run_.subjects().front().input);
}

// A run that left no warped volume has an empty path here, which gives nullptr without a note;
// callers that want one add it themselves.
const ViewVolume *ResultsViewer::warpedOf(const RunSubject &s)
{
    return volume(s.warped, headerlessGrid(s.warped));
}

// Uses the cached copy when there is one, else a temporary that is gone after the add, so a large
// group does not fill memory. A file that fails is noted and left out, and the caller goes on with
// the others.
void ResultsViewer::gather(GroupSummary &group, const QString &path)
{
    if (path.isEmpty())
        return;
    const auto it = volumes_.find(path);
    if (it != volumes_.end()) {
        group.add(*it->second);
        return;
    }
    if (failures_.count(path)) {
        missing_ << failures_[path];
        return;
    }
    try {
        group.add(LoadViewVolume(path, headerlessGrid(path)));
    } catch (const std::exception &e) {
        failures_[path] = QString::fromLocal8Bit(e.what());
        missing_ << failures_[path];
    }
}

void ResultsViewer::summariseAfter()
{
    if (afterDone_)
        return;
    // Set before the work, so that a failed attempt is not repeated at each drawing.
    afterDone_ = true;
    GroupSummary group;
    if (run_.pipeline() == "groupmean" || run_.pipeline() == "pairwise") {
        // The group mean, or the template: one volume that is the common space.
        if (const ViewVolume *m = volume(run_.pipeline() == "groupmean" ? run_.mean() : run_.templateHeader())) {
            // A copy, since redraw() may empty the cache that owns m while meanAfter_ stays for
            // the life of the window.
            meanAfter_ = std::make_unique<ViewVolume>(*m);
            group.add(*m);
        }
    } else {
        // One pass over the subjects in the common space, none of them kept.
        for (const RunSubject &s : run_.subjects())
            gather(group, s.warped);
        if (group.valid())
            meanAfter_ = std::make_unique<ViewVolume>(group.mean());
    }
    if (group.valid())
        tissuesAfter_ = std::make_unique<ViewVolume>(group.tissues());
}

const ViewVolume *ResultsViewer::meanAfter()
{
    summariseAfter();
    return meanAfter_.get();
}

const ViewVolume *ResultsViewer::tissuesAfter()
{
    summariseAfter();
    return tissuesAfter_.get();
}

// The template is the same before and after registration, so pairwise runs reuse it. Otherwise the
// inputs are averaged on the first call; if the group is not valid the result stays nullptr, and
// later calls do not try again.
const ViewVolume *ResultsViewer::meanBefore()
{
    if (run_.pipeline() == "pairwise")
        return meanAfter();
    if (!meanBeforeDone_) {
        meanBeforeDone_ = true;
        GroupSummary group;
        for (const RunSubject &s : run_.subjects())
            gather(group, s.input);
        if (group.valid())
            meanBefore_ = std::make_unique<ViewVolume>(group.mean());
    }
    return meanBefore_.get();
}

// The index must be below the number of subjects; it is not checked here, and redraw() calls this
// after its own check. Maps once computed stay in jacobians_, which redraw() does not empty, so
// moving the slider does not load the field again.
const ViewVolume *ResultsViewer::jacobian(size_t subject)
{
    const auto it = jacobians_.find(subject);
    if (it != jacobians_.end())
        return it->second.get();
    const RunSubject &s = run_.subjects()[subject];
    if (s.field.isEmpty()) {
        missing_ << tr("%1: the run left no field for it").arg(s.name);
        return nullptr;
    }
    // The field lies on the grid of the common space: the subject's warped volume's (or the mean's).
    const ViewVolume *grid = warpedOf(s);
    if (!grid)
        grid = meanAfter();
    if (!grid) {
        missing_ << tr("%1: no volume of the field's grid").arg(s.field);
        return nullptr;
    }
    if (failures_.count(s.field)) {
        missing_ << failures_[s.field];
        return nullptr;
    }
    try {
        auto j = std::make_unique<ViewVolume>(LoadJacobianVolume(s.field, s.fieldFormat, *grid));
        const ViewVolume *p = j.get();
        jacobians_[subject] = std::move(j);
        return p;
    } catch (const std::exception &e) {
        failures_[s.field] = QString::fromLocal8Bit(e.what());
        missing_ << failures_[s.field];
        return nullptr;
    }
}

// Prefers the mean, then the first warped volume that loads, then the first input that loads;
// nullptr means that none could be read. The slider range, the common scale and the grid of the
// subject's rounds depend on this choice.
const ViewVolume *ResultsViewer::reference()
{
    if (const ViewVolume *m = meanAfter())
        return m;
    for (const RunSubject &s : run_.subjects())
        if (const ViewVolume *v = warpedOf(s))
            return v;
    for (const RunSubject &s : run_.subjects())
        if (const ViewVolume *v = volume(s.input))
            return v;
    return nullptr;
}

SliceSpec ResultsViewer::spec(const ViewVolume &v) const
{
    SliceSpec s;
    s.plane = static_cast<Plane>(std::max(0, plane_->currentIndex()));
    // The position is passed as a fraction, not as an index, because the volumes drawn together
    // may have different numbers of slices.
    s.fraction = SliceFraction(slice_->value(), std::max(1, slice_->maximum() + 1));
    double extent = 1;
    // Takes the longest side in millimetres, at least 1 so that the division below holds. With 256
    // voxels of 1 mm the scale is 220 / 256, about 0.86 pixels per mm at 100 % and about 1.72 at
    // 200 %.
    for (int d = 0; d < 3; ++d)
        extent = std::max(extent, v.n[d] * v.mm[d]);
    s.pixelsPerMm = kBaseExtent / extent * zoom_->value() / 100.0;
    return s;
}

void ResultsViewer::planeChanged()
{
    missing_.clear();
    const ViewVolume *ref = reference();
    const int count = ref ? SliceCount(*ref, static_cast<Plane>(std::max(0, plane_->currentIndex()))) : 1;
    // Both calls below can emit valueChanged, and each would start a drawing; with the signals
    // blocked there is the one redraw() at the end. A count of 181 gives the range 0 to 180 and
    // starts at 90; without a reference volume the slider has the single position 0.
    const QSignalBlocker block(slice_);
    slice_->setRange(0, std::max(0, count - 1));
    slice_->setValue(count / 2);
    redraw();
}

// A null volume adds nothing, so callers can pass a loader's result straight on. The scale comes
// from the reference volume, but the picture size comes from v itself.
void ResultsViewer::addPanel(std::vector<SliceCanvas::Panel> &panels, const ViewVolume *v, const QString &caption,
                             int row, const ViewVolume *outlines)
{
    if (!v)
        return;
    // Every picture is drawn at the scale of the reference volume, so that
    // the same millimetres take the same pixels side by side.
    const ViewVolume *ref = reference();
    SliceSpec s = spec(ref ? *ref : *v);
    QImage image = GreySlice(*v, s, SliceSize(*v, s));
    if (outlines)
        DrawTissueOutlines(image, *outlines, s);
    panels.push_back({image, caption, row});
}

void ResultsViewer::redraw()
{
    if (!open_)
        return;
    // Volumes are read again when needed rather than all kept: the cache
    // holds at most a few subjects' volumes.
    if (volumes_.size() > kCachedVolumes)
        volumes_.clear();
    // Cleared after the cache and before the first loader call: from here on raw pointers into the
    // cache are held, and the loaders append their notes.
    missing_.clear();
    std::vector<SliceCanvas::Panel> panels;
    QImage bar;
    QStringList barLabels;
    const View view = currentView();
    const int index = subject_->currentIndex();
    // An empty subject list has the current index -1, which leaves s null; the cases below then
    // draw what needs no subject.
    const bool hasSubject = index >= 0 && index < int(run_.subjects().size());
    const RunSubject *s = hasSubject ? &run_.subjects()[size_t(index)] : nullptr;
    const bool pairwise = run_.pipeline() == "pairwise";
    const QString meanName = pairwise ? tr("template") : tr("group mean");
    const ViewVolume *ref = reference();

    switch (view) {
    case View::MeanAndSubject:
        // Row 0 holds the state before registration and row 1 the state after it, so the two can
        // be compared one above the other.
        addPanel(panels, meanBefore(), pairwise ? meanName : tr("%1 of the inputs (before)").arg(meanName), 0);
        if (s)
            addPanel(panels, volume(s->input), tr("%1 before (own space)").arg(s->name), 0);
        addPanel(panels, meanAfter(), tr("%1 (after)").arg(meanName), 1);
        if (s) {
            if (s->warped.isEmpty())
                missing_ << tr("%1: the run wrote no volume in the common space").arg(s->name);
            addPanel(panels, warpedOf(*s), tr("%1 after (common space)").arg(s->name), 1);
        }
        break;
    case View::TissueOutlines: {
        const ViewVolume *tissues = tissuesAfter();
        if (!tissues)
            missing_ << tr("no tissues of the %1 (volumes of different grids)").arg(meanName);
        if (s) {
            addPanel(panels, volume(s->input), tr("%1 before, %2's tissues").arg(s->name, meanName), 0, tissues);
            addPanel(panels, warpedOf(*s), tr("%1 after, %2's tissues").arg(s->name, meanName), 0, tissues);
        }
        addPanel(panels, meanAfter(), tr("%1's tissues").arg(meanName), 0, tissues);
        break;
    }
    case View::Jacobian:
        if (s) {
            if (const ViewVolume *j = jacobian(size_t(index))) {
                const ViewVolume *mask = tissuesAfter();
                const ViewVolume *back = meanAfter();
                const ViewVolume *base = ref ? ref : j;
                SliceSpec sp = spec(*base);
                panels.push_back({ColourSlice(*j, sp, SliceSize(*j, sp), [](float d) { return JacobianColour(d); }, mask,
                                              back),
                                  tr("%1: Jacobian determinant, %2 to %3 (black: 0 or less)")
                                      .arg(s->name)
                                      .arg(j->lo, 0, 'f', 2)
                                      .arg(j->hi, 0, 'f', 2),
                                  0});
                // Drawn in the same row as the map, which keeps the colour bar as tall as the
                // pictures.
                addPanel(panels, warpedOf(*s), tr("%1 after (common space)").arg(s->name), 0);
                bar = JacobianColourBar(256, 8);
                // From top to bottom, each value is the one above divided by about 1.41.
                // paintEvent() spaces them evenly, which suits a scale that is even in the
                // logarithm of the determinant.
                barLabels = {"2", "1.41", "1", "0.71", "0.5"};
            }
        }
        break;
    case View::Rounds: {
        const QStringList rounds = run_.meanRounds();
        // Rounds are counted from 0 in the captions, as in the list.
        for (int r = 0; r < rounds.size(); ++r)
            addPanel(panels, volume(rounds[r]), tr("mean after round %1").arg(r), 0);
        addPanel(panels, meanAfter(), tr("final mean"), 0);
        if (s)
            for (int r = 0; r < s->rounds.size(); ++r)
                addPanel(panels, volume(s->rounds[r], ref), tr("%1 after round %2").arg(s->name).arg(r), 1);
        break;
    }
    case View::TimePoints:
        if (s) {
            // Takes in the chosen subject and the others of its sequence, in the order of the run.
            // Seven time points can read 14 volumes, more than the cache limit of 12; they stay
            // until this drawing is done, and the next one starts with an empty cache.
            for (const RunSubject &t : run_.subjects())
                if (t.sequence == s->sequence) {
                    addPanel(panels, warpedOf(t), tr("time point %1 (common space)").arg(t.timePoint), 0,
                             nullptr);
                    addPanel(panels, volume(t.input), tr("time point %1 as given").arg(t.timePoint), 1);
                }
        }
        break;
    }

    canvas_->setPanels(std::move(panels), bar, barLabels);
    const int count = slice_->maximum() + 1;
    // The slider counts from 0 and the text from 1: position 90 of 0 to 180 reads "91 / 181".
    sliceLabel_->setText(tr("%1 / %2").arg(slice_->value() + 1).arg(count));
    QString line = tr("%1 slice %2 of %3").arg(plane_->currentText()).arg(slice_->value() + 1).arg(count);
    // One file can be asked for several times in a drawing, for example by reference() within each
    // addPanel(), and leaves its message each time.
    missing_.removeDuplicates();
    if (!missing_.isEmpty())
        line += "\n" + tr("Not shown: %1").arg(missing_.join("; "));
    status_->setText(line);
}

// ---- opening ----------------------------------------------------------------

ResultsViewer *OpenResultsViewer(QWidget *parent, const QString &folder)
{
    QString path = folder;
    const QFileInfo info(folder);
    // The question comes up for a folder without run.json that holds more than one pairwise
    // record. With one record or none the folder goes on unchanged, and opening it decides.
    if (info.isDir() && !QFileInfo(info.absoluteFilePath() + "/run.json").isFile()) {
        const QStringList pairwise = RunFolder::pairwiseRecords(info.absoluteFilePath());
        if (pairwise.size() > 1) {
            bool ok = false;
            const QString item = UserPrompts::current().getItem(parent, QObject::tr("View results"),
                                                                QObject::tr("Choose the pairwise run:"), pairwise, 0,
                                                                false, &ok);
            if (!ok || item.isEmpty())
                return nullptr;
            path = info.absoluteFilePath() + "/" + item;
        }
    }
    auto *viewer = new ResultsViewer(path, parent);
    // The window was never shown, so WA_DeleteOnClose could not remove it; it is deleted here
    // after its problem has been read.
    if (!viewer->isOpen()) {
        UserPrompts::current().warning(parent, QObject::tr("View results"), viewer->problem());
        delete viewer;
        return nullptr;
    }
    // The Close button ends in accept(), which also deletes a dialog that has this attribute, so
    // callers must not keep the returned pointer past closing.
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    viewer->setWindowFlag(Qt::Window, true);
    viewer->setModal(false);
    viewer->show();
    return viewer;
}

QPushButton *AddViewResultsButton(QDialog *dialog, QProgressBar *bar, std::function<QString()> folder)
{
    auto *button = new QPushButton(QObject::tr("View results"), bar->parentWidget());
    button->setObjectName("pushButton_ViewResults");
    button->setToolTip(QObject::tr("Look at the results of the last finished run: slices of the mean and of every "
                                   "subject, tissue outlines, Jacobian maps, the run's parameters and times."));
    button->setAutoDefault(false);
    button->setEnabled(false);
    QWidget *host = bar->parentWidget();
    if (QLayout *top = host ? host->layout() : nullptr) {
        // The bar may sit in a nested layout. If none is found the top layout is used, where
        // indexOf() then gives -1 and the button goes to the end.
        QLayout *layout = LayoutHolding(top, bar);
        if (!layout)
            layout = top;
        const int at = layout->indexOf(bar);
        if (auto *box = qobject_cast<QBoxLayout *>(layout); box && at >= 0) {
            box->insertWidget(at + 1, button);
        } else if (auto *grid = qobject_cast<QGridLayout *>(layout); grid && at >= 0) {
            int row = 0, column = 0, rowSpan = 1, columnSpan = 1;
            grid->getItemPosition(at, &row, &column, &rowSpan, &columnSpan);
            // columnCount() is one past the last column, so the button covers no other widget:
            // with columns 0 to 2 it goes into column 3 of the bar's row.
            grid->addWidget(button, row, grid->columnCount());
        } else {
            layout->addWidget(button);
        }
    } else {
        // Placed by hand: the bar gives up the end of its row to the button.
        const QRect g = bar->geometry();
        // g keeps the old geometry while the bar shrinks. For a bar at x = 10, 500 wide, and a
        // button 100 wide, the bar becomes 392 wide and ends at 401, and the button runs from 410
        // to 509, the old right end, leaving 8 pixels between them.
        const int width = std::max(button->sizeHint().width(), 100);
        const int height = std::max(button->sizeHint().height(), g.height() + 6);
        bar->setGeometry(g.x(), g.y(), std::max(40, g.width() - width - 8), g.height());
        button->setGeometry(g.right() + 1 - width, g.center().y() - height / 2, width, height);
    }
    // A child added to a window that is already visible stays hidden until it is shown.
    button->show();
    // folder is called at each click, so the button follows the latest run. With dialog as context
    // the connection ends when the dialog is destroyed.
    QObject::connect(button, &QPushButton::clicked, dialog, [dialog, folder] {
        const QString f = folder();
        if (!f.isEmpty())
            OpenResultsViewer(dialog, f);
    });
    return button;
}
