/*
 * Runs a body and turns exceptions derived from std::exception, as well as OrvaneError, into a
 * panel line, a warning box and -1. A body that returns normally passes its own value through,
 * without any message.
 */
#include "RunGuard.h"

#include "UserPrompts.h"
#include "errors.h"

#include <QCoreApplication>

#include <exception>
#include <new>

int GuardedRun(QWidget *dialog, const char *context, const std::function<void(const QString &)> &panel,
               const std::function<int()> &body)
{
    auto tr = [context](const char *text) { return QCoreApplication::translate(context, text); };
    try {
        return body();
    } catch (const OrvaneError &e) {
        const QString text = QString::fromStdString(e.message());
        panel(tr("The group-wise registration stopped: ") + text);
        UserPrompts::current().warning(dialog, tr("Warning"), text);
    } catch (const std::bad_alloc &) {
        // This handler must precede the one for std::exception, the base of bad_alloc, or the
        // memory text would never appear.
        const QString text = tr("Not enough memory for the group-wise registration.");
        panel(text);
        UserPrompts::current().warning(dialog, tr("Warning"), text);
    } catch (const std::exception &e) {
        // For instance the links of the linear pre-registration cannot be made.
        const QString text = QString::fromLocal8Bit(e.what());
        panel(tr("The group-wise registration stopped: ") + text);
        UserPrompts::current().warning(dialog, tr("Warning"), text);
    }
    return -1;
}
