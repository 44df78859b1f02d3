// Every question the workbench asks the user goes through this seam: message
// boxes, item choices, file choosers and modal sub-dialogs. The application
// uses the Qt implementation; tests install a scripted one and run every
// dialog path headless.
#pragma once

#include <QString>
#include <QStringList>

class QDialog;
class QUrl;
class QWidget;

class UserPrompts {
public:
    virtual ~UserPrompts();

    // QMessageBox::warning / ::information with a single OK button.
    virtual void warning(QWidget *parent, const QString &title, const QString &text) = 0;
    virtual void information(QWidget *parent, const QString &title, const QString &text) = 0;

    // QInputDialog::getItem; *ok is false when the user cancels.
    virtual QString getItem(QWidget *parent, const QString &title, const QString &label,
                            const QStringList &items, int current, bool editable, bool *ok) = 0;
    // QInputDialog::getInt; *ok is false when the user cancels.
    virtual int getInt(QWidget *parent, const QString &title, const QString &label, int value, int min,
                       int max, int step, bool *ok) = 0;

    // QFileDialog choosers; an empty result means cancelled.
    virtual QStringList getOpenFileNames(QWidget *parent, const QString &caption, const QString &dir,
                                         const QString &filter) = 0;
    virtual QString getOpenFileName(QWidget *parent, const QString &caption, const QString &dir,
                                    const QString &filter) = 0;
    virtual QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir) = 0;

    // Runs a modal dialog (dialog->exec()) and returns its result code
    // (QDialog::Accepted or QDialog::Rejected).
    virtual int exec(QDialog *dialog) = 0;

    // QMessageBox::question with Yes and No; true for Yes.
    virtual bool question(QWidget *parent, const QString &title, const QString &text) = 0;
    // Opens a file or address in the user's own program for it (the browser
    // for a page: QDesktopServices::openUrl); false when that failed.
    virtual bool openExternally(const QUrl &url) = 0;

    // The prompts in use; the Qt implementation unless a test installed others.
    static UserPrompts &current();
    // Installs p (not owned) as the current prompts; nullptr restores the Qt ones.
    static void install(UserPrompts *p);
};

// The real thing: Qt's standard dialogs.
class QtUserPrompts : public UserPrompts {
public:
    void warning(QWidget *parent, const QString &title, const QString &text) override;
    void information(QWidget *parent, const QString &title, const QString &text) override;
    QString getItem(QWidget *parent, const QString &title, const QString &label, const QStringList &items,
                    int current, bool editable, bool *ok) override;
    int getInt(QWidget *parent, const QString &title, const QString &label, int value, int min, int max,
               int step, bool *ok) override;
    QStringList getOpenFileNames(QWidget *parent, const QString &caption, const QString &dir,
                                 const QString &filter) override;
    QString getOpenFileName(QWidget *parent, const QString &caption, const QString &dir,
                            const QString &filter) override;
    QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir) override;
    int exec(QDialog *dialog) override;
    bool question(QWidget *parent, const QString &title, const QString &text) override;
    bool openExternally(const QUrl &url) override;
};
