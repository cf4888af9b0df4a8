#include "status_list.h"

#include "texts.h"
#include "window_platform.h"

#include <QElapsedTimer>
#include <QListWidget>
#include <QMetaObject>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace tarnel {

namespace {

// Each batch lays out every line of the list again, which takes time in
// proportion to its length (100,000 lines: about 5 ms on an idle machine,
// several times that on a busy one). The next batch waits this many times as
// long as the last one took, so a long list costs the window at most a quarter
// of its time, and a line still shows within a quarter of a second.
constexpr qint64 kFlushCostFactor = 3;
constexpr qint64 kFlushDelayLimitMs = 250;

} // namespace

CStatusList g_statusList;

void CStatusList::Attach(QListWidget* widget)
{
    QMutexLocker lock(&m_mutex);
    if (m_widget != widget) {
        m_pending.clear(); // lines for a list that has gone
        m_flushScheduled = false;
        m_flushDelayMs = kMinFlushDelayMs;
    }
    m_widget = widget;
}

QListWidget* CStatusList::Widget() const
{
    QMutexLocker lock(&m_mutex);
    return m_widget;
}

void CStatusList::AddString(const QString& line)
{
    QPointer<QListWidget> widget;
    {
        QMutexLocker lock(&m_mutex);
        if (m_widget.isNull())
            return;
        m_pending.append(line);
        if (m_flushScheduled)
            return;
        m_flushScheduled = true;
        widget = m_widget;
    }
    // Lines from any thread wait in one queue, which keeps their order, and are
    // handed to the window's thread shortly after; the caller never waits on the window.
    const auto schedule = [this, widget] {
        if (!widget.isNull())
            QTimer::singleShot(m_flushDelayMs, widget, [this] { Flush(); });
    };
    if (widget->thread() == QThread::currentThread())
        schedule();
    else
        QMetaObject::invokeMethod(widget, schedule, Qt::QueuedConnection);
}

QString CStatusList::DecodePeerText(const QByteArray& line)
{
    // A line holds at most 50 bytes, so UTF-8 text may end inside a character:
    // still UTF-8, with that last character shown as a replacement mark.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8(line);
    if (!utf8.hasError()) {
        if (text.toUtf8().size() < line.size())
            text += QChar::ReplacementCharacter;
        return text;
    }
    // Panels of the Chinese code page send GB18030 text (a superset of it).
    if (std::optional<QString> gb18030 = FromGb18030(line))
        return *gb18030;
    return QString::fromUtf8(line);
}

void CStatusList::AddString(const QByteArray& line)
{
    AddPeerLine(DecodePeerText(line));
}

void CStatusList::AddPeerLine(const QString& line)
{
    if (m_peerLines >= m_peerLineLimit) {
        if (!m_peerLinesDropped) {
            m_peerLinesDropped = true;
            AddString(QString::fromUtf8(app::texts::kPeerLinesDropped));
        }
        return;
    }
    ++m_peerLines;
    AddString(line);
}

void CStatusList::Flush() const
{
    QStringList lines;
    QPointer<QListWidget> widget;
    {
        QMutexLocker lock(&m_mutex);
        lines.swap(m_pending);
        m_flushScheduled = false;
        widget = m_widget;
    }
    if (widget.isNull() || lines.isEmpty())
        return;
    QElapsedTimer cost;
    cost.start();
    widget->addItems(lines);
    // The layout the insertion asked for, now rather than on the next turn of
    // the loop, so that its cost is known.
    widget->doItemsLayout();
    m_flushDelayMs =
        static_cast<int>(std::clamp(cost.elapsed() * kFlushCostFactor, qint64{kMinFlushDelayMs}, kFlushDelayLimitMs));
}

int CStatusList::Count() const
{
    QListWidget* widget = Widget();
    if (widget != nullptr && widget->thread() == QThread::currentThread())
        Flush();
    return widget != nullptr ? widget->count() : 0;
}

QString CStatusList::Line(int index) const
{
    QListWidget* widget = Widget();
    if (widget != nullptr && widget->thread() == QThread::currentThread())
        Flush();
    if (widget == nullptr || index < 0 || index >= widget->count())
        return {};
    return widget->item(index)->text();
}

} // namespace tarnel
