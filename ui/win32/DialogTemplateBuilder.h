// A dialog template table turned into the in-memory template Windows builds a dialog from
// (DLGTEMPLATEEX with its DLGITEMTEMPLATEEX items): the standard window classes, the
// template's style bits as window styles, places in dialog units, the template's font, so that
// Windows maps the dialog units itself. The DVR link control has no window and no item.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "dialog/DialogTemplates.h"

namespace kes::ui::win32 {

// Window class and styles of one control of the template.
struct ItemClass {
    const wchar_t* className;
    DWORD style;
};
// nullopt-like: className nullptr for a control that has no window.
ItemClass ItemClassOf(const ControlTemplate& c);

// The template's bytes, DWORD-aligned as CreateDialogIndirectParamW wants them.
struct BuiltTemplate {
    std::vector<DWORD> storage;
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(storage.data()); }
};

// dialogStyle: the window's own styles (caption, system menu, frame). DS_SETFONT and
// DS_SHELLFONT are always added: the template's point size in "MS Shell Dlg".
BuiltTemplate BuildDialogTemplate(const DialogTemplate& t, DWORD dialogStyle, DWORD exStyle);

}  // namespace kes::ui::win32
