/*
 * Watches a dialog for its first Show event, then reports its state on standard output and rejects
 * it. The report is queued from the event filter, so it needs a running event loop, such as the
 * dialog's exec().
 */
#include "shown_probe.h"

#include <QDialog>
#include <QEvent>
#include <QMetaObject>

#include <cstdio>

namespace tarnel {

namespace {

class ShownProbe : public QObject
{
public:
    explicit ShownProbe(QDialog& dialog) : QObject(&dialog), m_dialog(dialog) { dialog.installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == &m_dialog && event->type() == QEvent::Show) {
            // Removed at the first Show, so a later one does not print again.
            m_dialog.removeEventFilter(this);
            // Queued, so the show has finished when the line is printed.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Read when the queued call runs, so a dialog hidden in the meantime is
                    // reported as hidden.
                    const bool shown = m_dialog.isVisible();
                    std::printf("window %s: %s\n", shown ? "shown" : "hidden",
                                m_dialog.windowTitle().toLocal8Bit().constData());
                    // Output to a pipe is buffered; flushing lets a reader see the line before the
                    // dialog closes.
                    std::fflush(stdout);
                    m_dialog.reject();
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QDialog& m_dialog;
};

} // namespace

void CloseWhenShownIfAsked(QDialog& dialog)
{
    // Tests for presence only: a variable set to an empty value counts too.
    if (qEnvironmentVariableIsSet("TARNEL_EXIT_WHEN_SHOWN"))
        new ShownProbe(dialog); // owned by the dialog
}

} // namespace tarnel
