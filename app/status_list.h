#pragma once

#include <QByteArray>
#include <QMutex>
#include <QPointer>
#include <QString>
#include <QStringList>

class QListWidget;

namespace tarnel {

// The window's status list. The window writes to it what the subsystems report
// to it, and its own lines; a line may be appended from any thread, at the end,
// in the order of the calls. None is ever removed, selected or scrolled to.
// The tool's own lines have no limit; lines that panels cause do (AddPeerLine).
class CStatusList
{
public:
    // Binds the list to its widget on the window.
    void Attach(QListWidget* widget);
    QListWidget* Widget() const;

    void AddString(const QString& line);
    // Narrow text from a peer: valid UTF-8 is shown as UTF-8, other bytes as
    // GB18030 where the platform decodes it (FromGb18030).
    void AddString(const QByteArray& line);
    static QString DecodePeerText(const QByteArray& line);
    // A line that a panel caused (its text, its join line). Past the limit such
    // lines are dropped, after one line that says so; the tool's own lines
    // are always shown.
    void AddPeerLine(const QString& line);
    void SetPeerLineLimit(int limit) { m_peerLineLimit = limit; }

    // Read back on the window's thread.
    int Count() const;
    QString Line(int index) const;

private:
    // Hands the waiting lines to the widget; on the window's thread only.
    void Flush() const;

    mutable QMutex m_mutex;
    QPointer<QListWidget> m_widget;
    mutable QStringList m_pending;
    mutable bool m_flushScheduled = false;
    // Lines that come in quick succession reach the widget together: each
    // insertion lays out and repaints the whole list, so a panel that floods it
    // with text would otherwise hold the window line by line.
    static constexpr int kMinFlushDelayMs = 30;
    mutable int m_flushDelayMs = kMinFlushDelayMs; // set by the last batch; on the window's thread only
    int m_peerLineLimit = kPeerLineLimit;
    int m_peerLines = 0;
    bool m_peerLinesDropped = false;

public:
    // Keeps a flooding panel from growing the list without end (some tens of MiB at most).
    static constexpr int kPeerLineLimit = 100000;
};

extern CStatusList g_statusList;

} // namespace tarnel
