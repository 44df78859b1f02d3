// Reading a run record (run.json) in tests: the whole object, and its list
// of files by path.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

// The record's object; empty when the file is missing or not a JSON object.
inline QJsonObject ReadRunRecordFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return QJsonDocument::fromJson(QByteArray::fromStdString(text.str())).object();
}

// The record's files by their path (relative to the output directory).
inline std::map<std::string, QJsonObject> RecordedFiles(const QJsonObject &record)
{
    std::map<std::string, QJsonObject> files;
    for (const QJsonValue &v : record.value("outputs").toArray())
        files[v.toObject().value("path").toString().toStdString()] = v.toObject();
    return files;
}
