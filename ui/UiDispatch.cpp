#include "ui/UiDispatch.h"

#include <QMetaObject>
#include <QObject>
#include <memory>
#include <mutex>

namespace kes::ui {
namespace {

// The target as the posting threads see it: cleared (under the lock) when the target is
// destroyed, so that no thread posts to an object that is going away.
struct Target {
    std::mutex mutex;
    QObject* object = nullptr;
};

}  // namespace

UiDispatcher MakeUiDispatcher(QObject* target) {
    auto shared = std::make_shared<Target>();
    shared->object = target;
    if (target) {
        QObject::connect(target, &QObject::destroyed, [shared] {
            std::lock_guard lock(shared->mutex);
            shared->object = nullptr;
        });
    }
    return [shared](std::function<void()> fn) {
        std::lock_guard lock(shared->mutex);
        if (!shared->object || !fn) return;
        // Posted events of a destroyed object are discarded with it.
        QMetaObject::invokeMethod(shared->object, std::move(fn), Qt::QueuedConnection);
    };
}

}  // namespace kes::ui
