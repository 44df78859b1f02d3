// The guard around a dialog's Run: file, matrix, memory and other failures
// anywhere in a run end the run, not the program. The failure is appended to
// the dialog's output panel and shown in a warning box.
#pragma once

#include <QString>

#include <functional>

class QWidget;

// Returns what body returns, or -1 after a failure. context is the dialog's
// translation context.
int GuardedRun(QWidget *dialog, const char *context, const std::function<void(const QString &)> &panel,
               const std::function<int()> &body);
