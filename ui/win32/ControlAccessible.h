// Names and descriptions of a dialog's controls for screen readers and automation (MSAA):
// Windows' standard controls name themselves by their text, or by the label just before them
// in z-order, which is not always the label that names them here. Each control is subclassed
// and answers WM_GETOBJECT (OBJID_CLIENT) with Windows' own accessible object wrapped so that
// its name and description come from the shared rules (dialog/ControlNames.h).
#pragma once

#include <windows.h>

#include "dialog/DialogTemplates.h"

namespace kes::ui::win32 {

// Names the control's window after c by the rules of the whole template t. t and c must
// outlive the window.
void NameControl(HWND control, const ControlTemplate& c, const DialogTemplate& t);

}  // namespace kes::ui::win32
