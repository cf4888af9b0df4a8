#pragma once

namespace tarnel {

// Runs the window's pending painting and nothing else: no input, no socket
// notification, no timer, no queued call from another thread, no close
// request. Whatever else is pending stays queued, in its order, for the next
// turn of the event loop. For waits that must only repaint (a batch write
// waiting for its pause).
void RepaintOnly();

// Runs every event that is pending now, once: what the window runs between
// chunks of the firmware and while the transfer waits for a panel (repaints,
// input, timers, socket notifications, queued calls).
void ProcessPendingEventsOnce();

} // namespace tarnel
