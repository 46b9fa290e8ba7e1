// What a screen reader hears of each control of a dialog template: its name and description,
// by one set of rules for every host. A control's own caption names it; a control without
// one takes the caption of the label that names it (its buddy), else the short name of its
// role; a caption that other controls share ("Set") gives way to the role; the description is
// the role, else the caption of the group frame around the control.
#pragma once

#include <string>

#include "dialog/DialogTemplates.h"

namespace kes::ui {

// A caption that the template uses as a placeholder for text set at run time.
bool IsPlaceholderCaption(const char* caption);

// Whether another control of the template has the same caption, as a listener hears it
// (without the mnemonic mark, in any letter case).
bool CaptionRepeats(const ControlTemplate& c, const DialogTemplate& t);

// The caption of the smallest group frame around the control, or "".
std::string EnclosingGroupCaption(const ControlTemplate& c, const DialogTemplate& t);

// A fixed name for the control; "" when its current text names it, so that the name follows
// the text when the program changes it (the OSD switch's "ON"/"OFF", the status line).
std::string AccessibleNameFor(const ControlTemplate& c, const DialogTemplate& t);

// The description: the role, unless it is the name already; else the enclosing group's
// caption; "" for none.
std::string AccessibleDescriptionFor(const ControlTemplate& c, const DialogTemplate& t);

// What is read for an output label (one with a role) that shows nothing.
std::string EmptyOutputName(const std::string& role);

// The name as read now, given the control's current window text: the fixed name, else an
// output label's text (or EmptyOutputName), else the text without its mnemonic marks.
std::string SpokenName(const ControlTemplate& c, const DialogTemplate& t,
                       const std::string& currentText);

}  // namespace kes::ui
