/*
 * Hands each prompt to the matching Qt dialog function and keeps the one pointer that decides
 * which implementation callers get. A caller takes current() and calls a method on it; the Qt
 * object answers unless install() has put another in its place. That pointer is shared by the
 * whole program and has no lock. The message boxes and choosers return only once the user has
 * answered, while Qt goes on handling events.
 */
#include "UserPrompts.h"

#include <QDesktopServices>
#include <QUrl>

#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>

namespace {
UserPrompts *installed = nullptr;
}

UserPrompts::~UserPrompts() = default;

UserPrompts &UserPrompts::current()
{
    static QtUserPrompts qtPrompts;
    // The choice is made at each call, so a reference taken before an install() still points to
    // the earlier object.
    return installed ? *installed : qtPrompts;
}

void UserPrompts::install(UserPrompts *p)
{
    // A replacement must be taken out again before it is destroyed, or current() would return a
    // dangling reference.
    installed = p;
}

void QtUserPrompts::warning(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::warning(parent, title, text);
}

void QtUserPrompts::information(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::information(parent, title, text);
}

QString QtUserPrompts::getItem(QWidget *parent, const QString &title, const QString &label,
                               const QStringList &items, int current, bool editable, bool *ok)
{
    return QInputDialog::getItem(parent, title, label, items, current, editable, ok);
}

int QtUserPrompts::getInt(QWidget *parent, const QString &title, const QString &label, int value, int min,
                          int max, int step, bool *ok)
{
    return QInputDialog::getInt(parent, title, label, value, min, max, step, ok);
}

QStringList QtUserPrompts::getOpenFileNames(QWidget *parent, const QString &caption, const QString &dir,
                                            const QString &filter)
{
    return QFileDialog::getOpenFileNames(parent, caption, dir, filter);
}

QString QtUserPrompts::getOpenFileName(QWidget *parent, const QString &caption, const QString &dir,
                                       const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString QtUserPrompts::getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir)
{
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

int QtUserPrompts::exec(QDialog *dialog)
{
    return dialog->exec();
}

bool QtUserPrompts::question(QWidget *parent, const QString &title, const QString &text)
{
    // No is the default button, so Enter pressed straight away gives false, as does every answer
    // other than Yes.
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

bool QtUserPrompts::openExternally(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}
