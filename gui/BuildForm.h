// Builds a generated form on its widget inside a constructor's initialiser
// list, so that members declared after the form can be given its widgets.
#pragma once

template <class Form, class Widget>
Form *BuildForm(Widget *widget)
{
    auto *form = new Form;
    form->setupUi(widget);
    return form;
}
