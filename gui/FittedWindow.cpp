/*
 * Keeps a window at a fixed size that is the larger of its designed size and what its layout
 * needs, in each direction. An event filter recomputes it when the window is shown or its layout,
 * font or style changes.
 */
#include "FittedWindow.h"

#include <QEvent>
#include <QLayout>
#include <QObject>
#include <QSize>
#include <QWidget>

namespace {

class FormSizeKeeper : public QObject {
public:
    FormSizeKeeper(QWidget *window) : QObject(window), window_(window), designed_(window->minimumSize())
    {
        // A window without a minimum in both directions counts as designed at its present size.
        if (designed_.isEmpty())
            designed_ = window->size();
    }

    void refit()
    {
        const QSize size = designed_.expandedTo(window_->minimumSizeHint());
        // Setting the size can cause another layout request; the comparison ends that circle.
        if (window_->minimumSize() != size || window_->maximumSize() != size)
            window_->setFixedSize(size);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window_) {
            switch (event->type()) {
            case QEvent::Show:
            case QEvent::LayoutRequest:
            case QEvent::FontChange:
            case QEvent::StyleChange:
                refit();
                break;
            default:
                break;
            }
        }
        // The window still has to handle the event itself.
        return false;
    }

private:
    QWidget *window_;
    QSize designed_;
};

} // namespace

void KeepFormSizeFittingContents(QWidget *window)
{
    // The window owns the keeper.
    auto *keeper = new FormSizeKeeper(window);
    window->installEventFilter(keeper);
    keeper->refit();
}

QLayout *LayoutHolding(QLayout *layout, QWidget *widget)
{
    if (layout->indexOf(widget) >= 0)
        return layout;
    for (int i = 0; i < layout->count(); ++i)
        if (QLayout *inner = layout->itemAt(i)->layout())
            if (QLayout *found = LayoutHolding(inner, widget))
                return found;
    return nullptr;
}
