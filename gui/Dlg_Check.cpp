/*
 * Fills a text browser with one paragraph per line and reads the paragraphs back as a list.
 */
#include "Dlg_Check.h"

#include "ui_Dlg_Check.h"

#include "FittedWindow.h"

#include <QTextBlock>
#include <QTextDocument>

Dlg_Check::Dlg_Check() : QDialog(nullptr), ui(new Ui::DialogChk)
{
    ui->setupUi(this);
    KeepFormSizeFittingContents(this);
}

Dlg_Check::~Dlg_Check()
{
    delete ui;
}

void Dlg_Check::ShowParameters(const QStringList &lines)
{
    ui->textBrowser->clear();
    for (const QString &line : lines)
        ui->textBrowser->append(line);
}

QStringList Dlg_Check::shownLines() const
{
    QStringList out;
    const QTextDocument *doc = ui->textBrowser->document();
    // An empty document still has one block, which would otherwise come back as one empty line.
    if (doc->isEmpty())
        return out;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next())
        out << b.text();
    return out;
}
