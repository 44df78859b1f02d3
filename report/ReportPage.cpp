// The report as one HTML page with its pictures embedded, and as JSON.
#include "GroupReport.h"

#include "FileReplace.h"
#include "ReportPictures.h"
#include "errors.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QString>
#include <QStringList>

namespace {

// Turns text into HTML that shows it literally. Quotes are escaped as well, so the result also
// fits inside a double-quoted attribute such as the alt text in img. Apply it once, where plain
// text meets markup: a second pass would escape the ampersands of the first and the reader would
// see the entities.
QString esc(const QString &s)
{
    return s.toHtmlEscaped();
}

// Reads the bytes as UTF-8, so names and paths outside ASCII survive into the page.
QString esc(const std::string &s)
{
    return esc(QString::fromStdString(s));
}

// Fixed-point text with the same number of decimals down a column: 0.5 gives "0.500".
// QString::number ignores the user's locale, so the decimal sign is a point on every machine.
QString num(double v, int decimals = 3)
{
    return QString::number(v, 'f', decimals);
}

// Puts the picture into the page as a data URI, so that the page needs no image files beside it.
// The alt text is escaped here and callers pass it plain; base64 has no characters that need
// escaping. Both values go in through one arg call, which replaces the markers in a single pass: a
// "%2" inside the alt text stays as it is, where two chained calls would have put the picture data
// there.
QString img(const QImage &image, const QString &alt)
{
    return QStringLiteral("<img alt=\"%1\" src=\"data:image/png;base64,%2\">")
        .arg(esc(alt), QString::fromLatin1(PngBytes(image).toBase64()));
}

QString slices(const std::array<QImage, 3> &images, const QString &what)
{
    // Must keep the order of the picture arrays in GroupReport (axial, coronal, sagittal), as the
    // plane's name is chosen by index alone.
    static const char *planes[3] = {"axial", "coronal", "sagittal"};
    QString html = "<div class=\"slices\">";
    for (int p = 0; p < 3; ++p)
        html += img(images[p], what + " (" + planes[p] + ")");
    return html + "</div>";
}

// Plain text for a value of the run record, whatever its JSON type. The result is not escaped: the
// callers do that once on the whole text, and doing it here too would escape the elements of an
// array repeatedly, as the function calls itself for them. Null and undefined give an empty
// string.
QString jsonText(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    // Six significant digits without trailing zeros: 100 gives "100" and 0.25 gives "0.25".
    if (v.isDouble())
        return QString::number(v.toDouble(), 'g', 6);
    if (v.isBool())
        return v.toBool() ? "true" : "false";
    if (v.isArray()) {
        QStringList parts;
        for (const QJsonValue &e : v.toArray())
            parts << jsonText(e);
        // Three elements that start with a number are shown as a size: [181, 217, 181] gives "181
        // x 217 x 181". Other arrays are joined with spaces, so a command line reads as one line.
        // Only the first element's type is looked at.
        return parts.join(v.toArray().size() == 3 && v.toArray().at(0).isDouble() ? " x " : " ");
    }
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return QString();
}

// Builds the part of the page that comes from the run record. Entries are looked up by key and a
// table without content is left out, so a record with few entries gives a shorter section and not
// an error.
QString runSection(const GroupReport &r)
{
    QString html = "<h2>Run</h2>";
    // Two cases share this branch: a record that was there but could not be read, which gives its
    // problem, and no record at all. The figures elsewhere on the page do not depend on either.
    if (!r.hasRunRecord) {
        html += "<p class=\"note\">no run record";
        if (!r.runRecordProblem.empty())
            html += ": " + esc(std::string(kRunRecordFileName) + " " + r.runRecordProblem);
        else
            html += " (" + esc(std::string(kRunRecordFileName)) + ") in the results directory";
        return html + "</p>";
    }
    const QJsonObject &o = r.runRecord;
    html += "<table class=\"kv\">";
    // Appends to html directly, so the order of the calls is the order of the rows. A missing key
    // comes back from value() as undefined and gives no row. Name and value are both escaped here,
    // since parameter names come from the record too.
    auto row = [&](const QString &name, const QJsonValue &v) {
        if (!v.isUndefined() && !v.isNull())
            html += "<tr><th>" + esc(name) + "</th><td>" + esc(jsonText(v)) + "</td></tr>";
    };
    row("version", o.value("orvane_version"));
    row("pipeline", o.value("pipeline"));
    row("method", o.value("method"));
    row("front end", o.value("front_end"));
    row("status", o.value("status"));
    row("command line", o.value("command_line"));
    row("started", o.value("started"));
    row("finished", o.value("finished"));
    if (o.contains("wall_seconds"))
        html += "<tr><th>wall time</th><td>" + num(o.value("wall_seconds").toDouble(), 1) + " s</td></tr>";
    // Bytes to MiB, 1048576 being 1024 * 1024: 524288000 bytes are shown as "500.0 MiB".
    if (o.contains("peak_memory_bytes"))
        html += "<tr><th>peak memory</th><td>" + num(o.value("peak_memory_bytes").toDouble() / 1048576.0, 1) +
                " MiB</td></tr>";
    row("threads", o.value("threads"));
    row("image size", o.value("image_size"));
    html += "</table>";

    // toObject gives an empty object when the key is missing or holds something else, and the
    // heading is then left out with the table. QJsonObject iterates by sorted key, so the
    // parameters appear in that order and not in the order of the record's text.
    const QJsonObject parameters = o.value("parameters").toObject();
    if (!parameters.isEmpty()) {
        html += "<h3>Parameters</h3><table class=\"kv\">";
        for (auto it = parameters.begin(); it != parameters.end(); ++it)
            row(it.key(), it.value());
        html += "</table>";
    }
    // An array, unlike the objects, keeps the record's order, so the stages are listed as they
    // were recorded.
    const QJsonArray stages = o.value("stages").toArray();
    if (!stages.isEmpty()) {
        html += "<h3>Times</h3><table><tr><th>stage</th><th>grid</th><th>iterations</th><th>seconds</th>"
                "<th>phases (s)</th></tr>";
        for (const QJsonValue &v : stages) {
            const QJsonObject s = v.toObject();
            QStringList phases;
            // The phases of a stage are joined into one cell, such as "smooth 1.2, warp 3.4",
            // because their names and number may differ from stage to stage.
            const QJsonObject p = s.value("phases").toObject();
            for (auto it = p.begin(); it != p.end(); ++it)
                phases << it.key() + " " + num(it.value().toDouble(), 1);
            html += "<tr><td>" + esc(jsonText(s.value("name"))) + "</td><td>" + esc(jsonText(s.value("size"))) +
                    "</td><td>" + esc(jsonText(s.value("iterations"))) + "</td><td>" +
                    num(s.value("seconds").toDouble(), 1) + "</td><td class=\"left\">" + esc(phases.join(", ")) +
                    "</td></tr>";
        }
        html += "</table>";
    }
    return html;
}

// Inline style, as the page must stand alone. The three labels under the colour bar are 85 px wide
// each, 255 px together, which is the width asked of JacobianColourBar below: change one with the
// other, or the labels no longer sit under their colours.
const char *const kStyle =
    "body{font-family:sans-serif;margin:1.5em;color:#222;max-width:1400px}"
    "h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em;border-bottom:1px solid #ccc}"
    "table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #ccc;padding:2px 8px;text-align:right}"
    "th{background:#f0f0f0}td.left,table.kv td{text-align:left}table.kv th{text-align:left}"
    ".slices{display:flex;gap:6px;align-items:flex-end;flex-wrap:wrap}.slices img{background:#000}"
    ".pair{display:flex;gap:24px;flex-wrap:wrap}.note{color:#666}"
    ".bar{display:inline-block;margin-top:4px}.bar span{display:inline-block;width:85px;font-size:.8em}"
    ".bar span.mid{text-align:center}.bar span.end{text-align:right}"
    ".key{display:inline-block;width:1em;height:.7em;margin:0 4px 0 12px}";

} // namespace

// Builds the page from top to bottom in one string, taking the figures as they stand in the
// report. Two things choose the layout: greyValues swaps the tissue tables for correlation and
// sharpness, and the pipeline changes the wording and adds the time points. The report must hold
// an entry in pictures for each subject, as the two lists are read with the same index without a
// check.
std::string GroupReportHtml(const GroupReport &r)
{
    QString h = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ORVANE registration report</title>"
                "<style>" +
                QString::fromLatin1(kStyle) + "</style></head><body>\n";
    h += "<h1>ORVANE registration report</h1>";
    // Any other pipeline, groupwise and groupmean among them, takes the general wording about
    // subjects and a group.
    const bool longitudinal = r.pipeline == "longitudinal", pairwise = r.pipeline == "pairwise";
    const QString things = longitudinal ? " sequences (their baselines below), " : pairwise ? " volumes (template and subject), " : " subjects, ";
    h += "<p>Results of a " + esc(r.pipeline) + " run: <code>" + esc(r.resultsDirectory) + "</code><br>" +
         QString::number(r.subjects.size()) + things +
         QString("%1 x %2 x %3 voxels of %4 x %5 x %6 mm")
             .arg(r.X)
             .arg(r.Y)
             .arg(r.Z)
             .arg(r.voxelSize[0])
             .arg(r.voxelSize[1])
             .arg(r.voxelSize[2]) +
         "<br>Made " + QDateTime::currentDateTimeUtc().toString(Qt::ISODate) + "</p>\n";
    // Grey values come first: there are no labels in such a run, so the note on how labels were
    // warped would make no sense.
    if (r.greyValues)
        h += "<p class=\"note\">The subjects are grey-value images and no label volumes were given (--labels): the "
             "report gives grey-value measures instead of tissue overlaps.</p>";
    else if (!r.afterFromWarpedImages)
        h += "<p class=\"note\">The subjects' labels were pulled through their fields (nearest neighbour) for the "
             "figures after registration.</p>";

    // Used in the note under the subjects' table, to say where the Jacobian's map starts from.
    const QString space = pairwise ? "on the template's grid" : "in common space";
    if (r.greyValues) {
        h += "<h2>Agreement of the group</h2><table><tr><th>measure</th><th>before</th><th>after</th></tr>"
             "<tr><td class=\"left\">sharpness of the group mean (its gradient over the subjects' mean gradient; 1: they agree everywhere)</td><td>" +
             num(r.sharpnessBefore) + "</td><td>" + num(r.sharpnessAfter) +
             "</td></tr><tr><td class=\"left\">mean correlation of a subject to the group mean</td><td>" +
             num(r.meanCorrelationBefore) + "</td><td>" + num(r.meanCorrelationAfter) + "</td></tr></table>" +
             "<p class=\"note\">Over the head: " + QString::number(r.headVoxels) +
             " voxels where the mean before or after is at least a tenth of its 99.9th percentile.</p>\n";
    } else {
        h += QString("<h2>Overlap %1</h2>").arg(pairwise ? "of template and subject" : longitudinal ? "of the baselines" : "of the group") +
             "<table><tr><th>tissue</th><th>mean pairwise Dice before</th><th>after</th><th>pairs</th></tr>";
        for (int t = 0; t < kReportTissueCount; ++t)
            h += "<tr><td class=\"left\">" + QString::fromLatin1(kReportedTissues[t].name) + "</td><td>" +
                 num(r.groupDiceBefore[t]) + "</td><td>" + num(r.groupDiceAfter[t]) + "</td><td>" +
                 QString::number(r.pairs) + "</td></tr>";
        h += "</table>\n";
    }

    if (longitudinal) {
        h += "<h2>Time points against their baseline</h2><table><tr><th>sequence</th><th>time point</th>"
             "<th>tissue</th><th>Dice to the baseline before</th><th>after</th><th>Jacobian min</th>"
             "<th>Jacobian max</th><th>Jacobian &le; 0</th></tr>";
        // Each time point fills one row per tissue. Its numbers, its header and its Jacobian
        // figures belong to all tissues, so they are written in the first row and span the rest.
        for (const TimePointFigures &p : r.timePoints)
            for (int t = 0; t < kReportTissueCount; ++t) {
                h += "<tr>";
                // The span of 3 is written out and must equal kReportTissueCount, here and in the
                // subjects' table; with another count the cells would slide into the wrong
                // columns. The header's path is the last value put in, so a percent sign in it is
                // not taken for a marker.
                if (t == 0)
                    h += QString("<td rowspan=\"3\">%1</td><td rowspan=\"3\">%2<br><span class=\"note\">%3</span></td>")
                             .arg(p.sequence)
                             .arg(p.timePoint)
                             .arg(esc(p.labels));
                h += "<td class=\"left\">" + QString::fromLatin1(kReportedTissues[t].name) + "</td><td>" +
                     num(p.diceBefore[t]) + "</td><td>" + num(p.diceAfter[t]) + "</td>";
                // These cells stand to the right of the tissue's own, so they are added after
                // them. The share runs from 0 to 1 and is shown in percent: 0.00125 gives "0.125
                // %".
                if (t == 0)
                    h += "<td rowspan=\"3\">" + num(p.jacobianMin) + "</td><td rowspan=\"3\">" + num(p.jacobianMax) +
                         "</td><td rowspan=\"3\">" + QString::asprintf("%.3f %%", 100.0 * p.nonPositiveShare) + "</td>";
                h += "</tr>";
            }
        h += "</table><p class=\"note\">After: the time point pulled through its baseline-to-time-point field "
             "onto the baseline. Jacobian: of that map over the baseline's brain.</p>\n";
    }

    h += "<h2>Group mean</h2><p class=\"note\">The sharper the mean after registration, the better the subjects "
         "agree.</p><div class=\"pair\"><div><h3>before registration</h3>" +
         slices(r.meanBefore, "group mean before registration") + "</div><div><h3>after registration</h3>" +
         slices(r.meanAfter, "group mean after registration") + "</div></div>\n";

    // A dash marks a figure that does not exist, where the field's default of 0 would read as a
    // result. It returns ready HTML, so its result must not be passed through esc.
    auto field = [](bool has, const QString &text) { return has ? text : QString("&ndash;"); };
    // The heading cells must match the rows built below: the subject, then two columns for grey
    // values or six for tissues, then the five field columns.
    h += QString("<h2>%1</h2><table><tr><th>subject</th>").arg(longitudinal ? "Baselines" : "Subjects");
    if (r.greyValues)
        h += "<th>correlation to the mean before</th><th>after</th>";
    else
        h += "<th>tissue</th><th>Dice before</th><th>Dice after</th><th>voxels before</th><th>voxels after</th>"
             "<th>volume change</th>";
    h += "<th>Jacobian min</th><th>Jacobian max</th><th>Jacobian &le; 0</th><th>inverse consistency mean "
         "(voxels)</th><th>p95 (voxels)</th></tr>";
    for (const SubjectFigures &s : r.subjects) {
        const QString rows = r.greyValues ? "1" : "3";
        // The five field cells are the same in both layouts, so they are made once. The first
        // three need the field into the subject; the last two, the inverse consistency, depend on
        // the field back.
        const QString fieldCells =
            "<td rowspan=\"" + rows + "\">" + field(s.hasField, num(s.jacobianMin)) + "</td><td rowspan=\"" + rows +
            "\">" + field(s.hasField, num(s.jacobianMax)) + "</td><td rowspan=\"" + rows + "\">" +
            field(s.hasField, QString::asprintf("%.3f %%", 100.0 * s.nonPositiveShare)) + "</td><td rowspan=\"" +
            rows + "\">" + field(s.hasFieldBack, num(s.inverseErrorMean)) + "</td><td rowspan=\"" + rows + "\">" +
            field(s.hasFieldBack, num(s.inverseErrorP95)) + "</td>";
        if (r.greyValues) {
            h += "<tr><td>" + esc(s.name) + "</td><td>" + num(s.correlationBefore) + "</td><td>" +
                 num(s.correlationAfter) + "</td>" + fieldCells + "</tr>";
            continue;
        }
        for (int t = 0; t < kReportTissueCount; ++t) {
            const TissueFigures &f = s.tissues[t];
            h += "<tr>";
            if (t == 0)
                h += "<td rowspan=\"3\">" + esc(s.name) + "</td>";
            // The sign is printed for growth as well: 1000 voxels before and 1050 after give "+5.0
            // %". A tissue absent before gives "+0.0 %", whatever its count after.
            h += "<td class=\"left\">" + QString::fromLatin1(kReportedTissues[t].name) + "</td><td>" +
                 num(f.diceBefore) + "</td><td>" + num(f.diceAfter) + "</td><td>" + QString::number(f.voxelsBefore) +
                 "</td><td>" + QString::number(f.voxelsAfter) + "</td><td>" +
                 QString::asprintf("%+.1f %%", f.volumeChangePercent()) + "</td>";
            if (t == 0)
                h += fieldCells;
            h += "</tr>";
        }
    }
    h += "</table><p class=\"note\">" +
         QString(r.greyValues ? "Correlation: Pearson's, of the subject to the group mean over the head. "
                              : "Dice: mean over every other subject. ") +
         "Jacobian: determinant of the map from " + space +
         " into the subject over the group's brain. Inverse consistency: distance between a voxel and its image "
         "through the field into the subject and then the field back (&ndash;: the run writes no such field).</p>\n";

    // The key goes with the tissue outlines, which need labels, so a grey-value report has none.
    if (!r.greyValues)
        h += QString("<p>Outlines of the tissues of %1:").arg(pairwise ? "the template" : "the group mean (the tissue most subjects have at a voxel)") +
             "<span class=\"key\" style=\"background:#ffdc00\"></span>white matter"
             "<span class=\"key\" style=\"background:#ff2828\"></span>grey matter"
             "<span class=\"key\" style=\"background:#00e6ff\"></span>ventricles</p>";
    // Encoded once and repeated for each subject that has a Jacobian picture.
    const QString bar = img(JacobianColourBar(255, 14), "colour bar of the Jacobian determinant");
    for (size_t i = 0; i < r.subjects.size(); ++i) {
        // Kept unescaped, because slices passes it on to img, which escapes it; the heading
        // escapes it for itself.
        const QString name = QString::fromStdString(r.subjects[i].name);
        h += "<h3>" + esc(name) + " <span class=\"note\">" + esc(r.subjects[i].labels) + "</span></h3>";
        h += "<div class=\"pair\"><div>" +
             QString(r.greyValues ? "warped" : pairwise ? "warped, with the template's outlines" : "warped, with the mean's outlines") +
             slices(r.pictures[i].outlined, name + " warped") + "</div>";
        // Without a field into the subject there is no Jacobian to show, and its pictures are not
        // touched.
        if (r.subjects[i].hasField)
            h += "<div>Jacobian determinant of the field into the subject" +
                 slices(r.pictures[i].jacobian, name + " Jacobian determinant") + "<div class=\"bar\">" + bar +
                 "<br><span>0.5 (shrinks)</span><span class=\"mid\">1</span><span class=\"end\">2 (grows)</span>"
                 "<br><span>black: &le; 0 (folds)</span></div></div>";
        h += "</div>\n";
    }

    h += runSection(r);
    h += "\n</body></html>\n";
    // The string comes out as UTF-8, matching the charset declared in the page's head.
    return h.toStdString();
}

// The ending is compared with case: "out/report.html" gives "out/report.json", but "report.HTML"
// gives "report.HTML.json". A path that is just ".html" has nothing before the ending and becomes
// ".html.json". The result differs from htmlPath in each case, so the two outputs never share a
// name.
std::string GroupReportJsonPath(const std::string &htmlPath)
{
    std::string jsonPath = htmlPath;
    if (jsonPath.size() > 5 && jsonPath.compare(jsonPath.size() - 5, 5, ".html") == 0)
        jsonPath.replace(jsonPath.size() - 5, 5, ".json");
    else
        jsonPath += ".json";
    return jsonPath;
}

// Checks the targets, renders both texts in memory, and only then opens the files. An error while
// rendering therefore comes before any output has been started.
std::string WriteGroupReport(const GroupReport &report, const std::string &htmlPath)
{
    // Rebuilds from the report the input that the check needs, so that a caller holding only the
    // finished report is still refused an output that would replace one of its sources. The time
    // points' labels are added since the subjects hold just the baselines in a longitudinal run.
    GroupReportInput input;
    input.resultsDirectory = report.resultsDirectory;
    input.runRecord = report.runRecordPath;
    for (const SubjectFigures &s : report.subjects)
        input.labels.push_back(s.labels);
    for (const TimePointFigures &p : report.timePoints)
        input.labels.push_back(p.labels);
    RefuseReportOutputs(input, htmlPath);
    const std::string jsonPath = GroupReportJsonPath(htmlPath);
    const QByteArray json = QJsonDocument(GroupReportJson(report)).toJson(QJsonDocument::Indented);
    const std::string html = GroupReportHtml(report);
    // Both complete before either is put in place.
    PendingFile jsonFile(jsonPath), htmlFile(htmlPath);
    // Written by pointer and length, so the byte counts are those of the finished texts and
    // nothing is measured again or cut at a zero byte.
    jsonFile.write(json.constData(), static_cast<size_t>(json.size()));
    htmlFile.write(html.data(), html.size());
    // Both are closed before the first commit, so that an error which shows up only on closing one
    // file still finds the other not yet in place.
    jsonFile.close();
    htmlFile.close();
    jsonFile.commit();
    htmlFile.commit();
    return jsonPath;
}
