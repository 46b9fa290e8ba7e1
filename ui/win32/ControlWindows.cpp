/*
 * Walks the template's rows and the dialog's children in step to match them up.
 */
#include "ui/win32/ControlWindows.h"

#include "ui/win32/DialogTemplateBuilder.h"

namespace kes::ui::win32 {

ControlWindows PairWithTemplate(HWND dialog, const DialogTemplate& t) {
    ControlWindows pairs;
    HWND child = GetWindow(dialog, GW_CHILD);
    for (const auto& c : t.controls) {
        // A row without a window must not use up a child.
        if (!ItemClassOf(c).className) continue;
        if (!child) break;
        pairs.emplace_back(&c, child);
        child = GetWindow(child, GW_HWNDNEXT);
    }
    return pairs;
}

}  // namespace kes::ui::win32
