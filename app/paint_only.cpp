#include "paint_only.h"

#include <QCoreApplication>
#include <QEvent>

namespace tarnel {

void RepaintOnly()
{
    // processEvents() with ExcludeSocketNotifiers is not enough: the default
    // glib dispatcher ignores that flag. A widget's repaint is a posted
    // UpdateRequest to its window; deliver those alone. Every other posted
    // event keeps its place in the queue.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

void ProcessPendingEventsOnce()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace tarnel
