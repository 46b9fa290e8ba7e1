// The windows Windows made for a dialog template's controls, paired with their template rows.
// Labels and frames share the id -1, so the pairing goes by creation order, which is the
// children's z-order (and tab order).
#pragma once

#include <windows.h>

#include <utility>
#include <vector>

#include "dialog/DialogTemplates.h"

namespace kes::ui::win32 {

using ControlWindows = std::vector<std::pair<const ControlTemplate*, HWND>>;

ControlWindows PairWithTemplate(HWND dialog, const DialogTemplate& t);

}  // namespace kes::ui::win32
