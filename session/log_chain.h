#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// The session log's records are chained: each names the digest of the one before it. A check of the chain
// finds a line that was changed, removed or inserted, and a rotated file that is missing between two others.
// It cannot find a chain rewritten as a whole from the first changed record on, nor records cut from the
// end: for those, keep the head (the digest of the last record) somewhere else and check for it.
namespace tarnel::session {

struct ChainCheck
{
    int records = 0;   // chained records read
    int unchained = 0; // lines before the first chained record (written before records were chained)
    // Where the chain starts: empty when at the log's first record, else the record it names is not in the
    // files read (the files before them rotated away).
    QString startsAfter;
    QString broken;        // "FILE:LINE: what is wrong"; empty when the chain holds
    QByteArray head;       // the digest of the last record read
    bool headFound = true; // the digest asked for is that of one of the records read
};

// Checks one log's chain over `files`, oldest first (PATH.3, .2, .1, PATH). `head`, when given, must be the
// digest of one of the records.
ChainCheck CheckChain(const QStringList& files, const QByteArray& head = {});

// Files of several logs as one list per log (the log and its older files, oldest first), in the order their
// logs were first named; a log's older files beside it are added when they exist. A named log that is not
// there is left out when its older files are (a log that has just rotated); kept when none of it is.
std::vector<QStringList> LogsOf(const QStringList& files);

} // namespace tarnel::session
