// A scripted stand-in for the prompt seam (gui/UserPrompts.h): every question
// takes the next queued answer of its kind, and every call is recorded so a
// test can check what was asked. A question without a queued answer is
// answered as if the user cancelled and is listed in unscripted().
//
// Constructing a ScriptedPrompts installs it as the current prompts; its
// destructor restores Qt's own.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <deque>
#include <functional>
#include <vector>

#include "UserPrompts.h"

// Stands between the code under test and real dialogs while an instance is installed. Each
// overridden prompt first appends a Call to calls_, then, if it needs an answer, pulls the front
// entry of the deque for its kind through take(). An empty deque yields a cancel-like fallback and
// an entry in unscripted_. Tests therefore queue answers before triggering the code, and
// afterwards look at calls(), unscripted() and pendingAnswers(). Answers are ordered within a kind
// only; nothing ties the order of one kind to that of another.
class ScriptedPrompts : public UserPrompts {
public:
    enum class Kind {
        Warning,
        Information,
        GetItem,
        GetInt,
        OpenFileNames,
        OpenFileName,
        ExistingDirectory,
        Exec,
        Question,
        OpenExternally
    };

    // One recorded call; fields that the kind does not use stay empty.
    struct Call {
        explicit Call(Kind k) : kind(k) {}
        Kind kind;
        QWidget *parent = nullptr;
        QString title;  // title or caption
        QString text;   // message text or label
        QStringList items;
        int current = 0;
        bool editable = false;
        int value = 0, min = 0, max = 0, step = 0;
        QString dir;
        QString filter;
        QDialog *dialog = nullptr;
        // The two names are copied when exec is called because the dialog is often a local of the
        // caller: the pointer above may dangle by the time a test reads the record, while these
        // strings stay valid.
        QString dialogObjectName;     // objectName() of the dialog when exec was called
        QString dialogClassName;      // metaObject()->className() of that dialog
    };

    // Runs in place of QDialog::exec and returns the dialog's result code.
    using ExecScript = std::function<int(QDialog *)>;

    // Keep one instance alive at a time: the destructor installs null, so an earlier instance that
    // is still alive would not be put back.
    ScriptedPrompts() { UserPrompts::install(this); }
    ~ScriptedPrompts() override { UserPrompts::install(nullptr); }
    // A copy would uninstall the original's prompts when it is destroyed, so copying is barred.
    ScriptedPrompts(const ScriptedPrompts &) = delete;
    ScriptedPrompts &operator=(const ScriptedPrompts &) = delete;

    // --- answers, consumed in order per kind --------------------------------
    void answerItem(const QString &text) { items_.push_back({text, true}); }
    // Unlike leaving the queue empty, a queued cancel counts as scripted: the caller sees ok =
    // false, but unscripted_ gains no entry.
    void cancelItem() { items_.push_back({QString(), false}); }
    void answerInt(int value) { ints_.push_back({value, true}); }
    void cancelInt() { ints_.push_back({0, false}); }
    // The file and directory answers carry no ok flag. Queue an empty list or string to script a
    // cancel, which is what Qt's own file dialogs return for one.
    void answerOpenFileNames(const QStringList &names) { fileLists_.push_back(names); }
    void answerOpenFileName(const QString &name) { files_.push_back(name); }
    void answerExistingDirectory(const QString &dir) { dirs_.push_back(dir); }
    void answerExec(int result)
    {
        // The fixed result is wrapped as a script that ignores the dialog, so both overloads share
        // one queue and keep their relative order.
        execs_.push_back([result](QDialog *) { return result; });
    }
    void answerExec(ExecScript script) { execs_.push_back(std::move(script)); }
    void answerQuestion(bool yes) { questions_.push_back(yes); }

    // --- what happened -----------------------------------------------------
    const std::vector<Call> &calls() const { return calls_; }
    // Returns copies, so the result stays valid while later prompts append to calls_; references
    // taken from calls() may not survive that.
    std::vector<Call> callsOf(Kind kind) const
    {
        std::vector<Call> out;
        for (const Call &c : calls_)
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }
    int count(Kind kind) const { return int(callsOf(kind).size()); }
    // Calls that found no queued answer, by kind name.
    const QStringList &unscripted() const { return unscripted_; }
    // Answers queued but never asked for.
    int pendingAnswers() const
    {
        // Zero here together with an empty unscripted() means the queued answers and the questions
        // asked matched in number for each kind.
        return int(items_.size() + ints_.size() + fileLists_.size() + files_.size() + dirs_.size() + execs_.size() +
                   questions_.size());
    }

    // --- UserPrompts --------------------------------------------------------
    void warning(QWidget *parent, const QString &title, const QString &text) override
    {
        Call c(Kind::Warning);
        c.parent = parent;
        c.title = title;
        c.text = text;
        calls_.push_back(c);
    }
    void information(QWidget *parent, const QString &title, const QString &text) override
    {
        Call c(Kind::Information);
        c.parent = parent;
        c.title = title;
        c.text = text;
        calls_.push_back(c);
    }
    QString getItem(QWidget *parent, const QString &title, const QString &label, const QStringList &items,
                    int current, bool editable, bool *ok) override
    {
        Call c(Kind::GetItem);
        c.parent = parent;
        c.title = title;
        c.text = label;
        c.items = items;
        c.current = current;
        c.editable = editable;
        calls_.push_back(c);
        // The answer is not compared with items, so a test can return text that the list never
        // offered.
        Answer<QString> a = take(items_, "getItem", Answer<QString>{QString(), false});
        if (ok)
            *ok = a.ok;
        return a.value;
    }
    int getInt(QWidget *parent, const QString &title, const QString &label, int value, int min, int max, int step,
               bool *ok) override
    {
        Call c(Kind::GetInt);
        c.parent = parent;
        c.title = title;
        c.text = label;
        c.value = value;
        c.min = min;
        c.max = max;
        c.step = step;
        calls_.push_back(c);
        // Without a queued answer the caller gets its own starting value back, whereas cancelInt()
        // returns 0; ok is false in both cases. Queued numbers are not held to min and max:
        // answerInt(500) returns 500 even when max is 100.
        Answer<int> a = take(ints_, "getInt", Answer<int>{value, false});
        if (ok)
            *ok = a.ok;
        return a.value;
    }
    QStringList getOpenFileNames(QWidget *parent, const QString &caption, const QString &dir,
                                 const QString &filter) override
    {
        Call c(Kind::OpenFileNames);
        c.parent = parent;
        c.title = caption;
        c.dir = dir;
        c.filter = filter;
        calls_.push_back(c);
        return take(fileLists_, "getOpenFileNames", QStringList());
    }
    QString getOpenFileName(QWidget *parent, const QString &caption, const QString &dir,
                            const QString &filter) override
    {
        Call c(Kind::OpenFileName);
        c.parent = parent;
        c.title = caption;
        c.dir = dir;
        c.filter = filter;
        calls_.push_back(c);
        return take(files_, "getOpenFileName", QString());
    }
    QString getExistingDirectory(QWidget *parent, const QString &caption, const QString &dir) override
    {
        Call c(Kind::ExistingDirectory);
        c.parent = parent;
        c.title = caption;
        c.dir = dir;
        calls_.push_back(c);
        return take(dirs_, "getExistingDirectory", QString());
    }
    int exec(QDialog *dialog) override
    {
        Call c(Kind::Exec);
        c.dialog = dialog;
        if (dialog) {
            c.dialogObjectName = dialog->objectName();
            c.dialogClassName = QString::fromLatin1(dialog->metaObject()->className());
        }
        // Recorded before the script runs, so prompts raised from inside the script come later in
        // calls_ than the dialog that caused them.
        calls_.push_back(c);
        // The script has already left the queue when it runs, so it may queue further answers, and
        // a nested exec takes the next entry rather than this one.
        ExecScript script = take(execs_, "exec", ExecScript());
        return script ? script(dialog) : int(QDialog::Rejected);
    }

    bool question(QWidget *parent, const QString &title, const QString &text) override
    {
        Call c(Kind::Question);
        c.parent = parent;
        c.title = title;
        c.text = text;
        calls_.push_back(c);
        return take(questions_, "question", false);
    }
    // Records the address (in Call::text) and opens nothing.
    bool openExternally(const QUrl &url) override
    {
        Call c(Kind::OpenExternally);
        c.text = url.toString();
        calls_.push_back(c);
        return true;
    }

private:
    template <class T>
    struct Answer {
        T value;
        bool ok;
    };

    // Hands out the oldest entry, or notes the kind and returns the fallback. The value is moved
    // out before pop_front because popping destroys the element.
    template <class T>
    T take(std::deque<T> &queue, const char *kind, T fallback)
    {
        if (queue.empty()) {
            unscripted_ << QString::fromLatin1(kind);
            return fallback;
        }
        T front = std::move(queue.front());
        queue.pop_front();
        return front;
    }

    std::deque<Answer<QString>> items_;
    std::deque<Answer<int>> ints_;
    std::deque<QStringList> fileLists_;
    std::deque<QString> files_;
    std::deque<bool> questions_;
    std::deque<QString> dirs_;
    std::deque<ExecScript> execs_;
    std::vector<Call> calls_;
    QStringList unscripted_;
};
