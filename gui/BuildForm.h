// Builds a generated form on its widget inside a constructor's initialiser
// list, so that members declared after the form can be given its widgets.
// The window keeps the form's fixed size while its texts fit, and grows to
// fit them otherwise (FittedWindow.h).
#pragma once

#include "FittedWindow.h"

template <class Form, class Widget>
Form *BuildForm(Widget *widget)
{
    auto *form = new Form;
    form->setupUi(widget);
    KeepFormSizeFittingContents(widget);
    return form;
}
