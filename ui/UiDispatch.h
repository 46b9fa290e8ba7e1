// Hands work to a QObject's thread: the way the DVR link control delivers its events on the
// UI thread. Calls are queued and run in the order they were posted.
#pragma once

#include <functional>

class QObject;

namespace kes::ui {

using UiDispatcher = std::function<void(std::function<void()>)>;

// A dispatcher that posts each callable to target's thread, where it runs in posting order.
// It may be called from any thread. Once target is destroyed, callables posted later, and
// those still waiting in the queue, are dropped without running.
UiDispatcher MakeUiDispatcher(QObject* target);

}  // namespace kes::ui

namespace kes {
using ui::MakeUiDispatcher;
}  // namespace kes
