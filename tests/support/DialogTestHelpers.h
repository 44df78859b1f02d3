// Small helpers for driving the dialogs headless: finding a form's widget by
// its object name, listing what the scripted prompts were asked, and a check
// list that is accepted after recording what it showed.
#pragma once

#include "Dlg_Check.h"
#include "ScriptedPrompts.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

// The dialog's child of that object name; ends the test program when missing.
template <class W>
W *child(QWidget *dialog, const char *name)
{
    W *w = dialog->findChild<W *>(QString::fromLatin1(name));
    if (!w)
        qFatal("no child %s", name);
    return w;
}

// "title|text" of every call.
inline QStringList texts(const std::vector<ScriptedPrompts::Call> &calls)
{
    QStringList out;
    for (const auto &c : calls)
        out << c.title + "|" + c.text;
    return out;
}

// Accepts a check list after recording what it showed.
inline ScriptedPrompts::ExecScript acceptAndRecord(QStringList *shown)
{
    return [shown](QDialog *d) {
        if (auto *c = qobject_cast<Dlg_Check *>(d))
            *shown = c->shownLines();
        return int(QDialog::Accepted);
    };
}
