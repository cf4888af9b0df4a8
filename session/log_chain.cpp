#include "log_chain.h"

#include "session_log.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>

#include <vector>

namespace tarnel::session {

namespace {

// The prev of a record; nothing when the line is no record of the chain.
std::optional<QByteArray> PrevOf(const QByteArray& line)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue prev = document.object().value(QLatin1String("prev"));
    if (!prev.isString())
        return std::nullopt;
    return prev.toString().toLatin1();
}

} // namespace

ChainCheck CheckChain(const QStringList& files, const QByteArray& head)
{
    ChainCheck check;
    QHash<QByteArray, QString> seen; // digest: where its record is
    QByteArray last;                 // digest of the line before
    QString lastWhere;
    bool chained = false;
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            check.broken = QStringLiteral("%1: %2").arg(path, file.errorString());
            return check;
        }
        QList<QByteArray> lines = file.readAll().split('\n');
        const bool whole = lines.last().isEmpty();
        if (whole)
            lines.removeLast();
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString where = QStringLiteral("%1:%2").arg(path).arg(i + 1);
            const QByteArray& line = lines[i];
            if (!whole && i + 1 == lines.size()) {
                check.broken = where + QStringLiteral(": the line is not whole (cut while it was written)");
                return check;
            }
            const QByteArray digest = RecordDigest(line);
            const std::optional<QByteArray> prev = PrevOf(line);
            if (!prev) {
                if (!chained) {
                    ++check.unchained;
                    last = digest;
                    lastWhere = where;
                    continue;
                }
                check.broken = where + QStringLiteral(": not a record of the chain (no prev): a line was inserted or "
                                                      "changed here");
                return check;
            }
            if (!chained) {
                chained = true;
                if (!prev->isEmpty() && *prev != last)
                    check.startsAfter = QString::fromLatin1(*prev);
            } else if (*prev != last) {
                const auto earlier = seen.constFind(*prev);
                if (earlier != seen.constEnd())
                    check.broken = QStringLiteral("%1: it names %2 as the record before it, not %3: the lines "
                                                  "after %2 were inserted or moved")
                                       .arg(where, *earlier, lastWhere);
                else
                    check.broken = QStringLiteral("%1: the record before it (%2) is not the one it names: that "
                                                  "record was changed, or records between them were removed")
                                       .arg(where, lastWhere);
                return check;
            }
            seen.insert(digest, where);
            ++check.records;
            last = digest;
            lastWhere = where;
        }
    }
    check.head = last;
    if (!head.isEmpty())
        check.headFound = seen.contains(head.toLower());
    return check;
}

std::vector<QStringList> LogsOf(const QStringList& files)
{
    static const QRegularExpression older(QStringLiteral("\\.(\\d+)$"));
    std::vector<QString> bases;
    QHash<QString, QStringList> named;
    for (const QString& file : files) {
        QString base = file;
        const QRegularExpressionMatch match = older.match(file);
        if (match.hasMatch() && match.captured(1).toInt() >= 1 && match.captured(1).toInt() <= SessionLog::kOldFiles)
            base.chop(match.capturedLength());
        if (!named.contains(base))
            bases.push_back(base);
        named[base] << file;
    }
    std::vector<QStringList> logs;
    for (const QString& base : bases) {
        QStringList list = SessionLog::WithOlderFiles(base);
        // A named file that is not there, when none of its log is, stays: reading it says why.
        for (const QString& file : named.value(base))
            if (!list.contains(file) && (QFileInfo::exists(file) || list.isEmpty()))
                list << file;
        logs.push_back(list);
    }
    return logs;
}

} // namespace tarnel::session
