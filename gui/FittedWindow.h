// Windows of a fixed size that fit their texts. A form gives its window a
// fixed size (minimum and maximum alike) and lays its widgets out; the window
// keeps that size as long as its contents fit in it, and grows to the
// smallest size they fit in (staying fixed: the user never resizes it) when a
// larger font or more widgets need more room. It follows later changes: a
// widget added to a layout or a font changed after construction refits it.
#pragma once

class QLayout;
class QWidget;

// Call once, after setupUi (the form's fixed size is the size kept).
void KeepFormSizeFittingContents(QWidget *window);

// The layout, among layout and the layouts nested in it, that holds widget
// itself (nullptr when none does): where a widget added in code beside it goes.
QLayout *LayoutHolding(QLayout *layout, QWidget *widget);
