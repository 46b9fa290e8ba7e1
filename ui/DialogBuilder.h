// Builds the widgets of a dialog template on a dialog: one child per control, placed in
// pixels from dialog units, named "ctl_<id>", with its accessible name, start visibility and
// enabled state. Controls are flat children of the dialog, as in a dialog template; radio
// buttons are grouped by the template's group marks.
#pragma once

#include <QString>
#include <map>
#include <vector>

#include "dialog/DialogTemplates.h"
#include "ui/DialogUnits.h"

class QWidget;

namespace kes::ui {

struct BuiltDialog {
    std::map<int, QWidget*> controls;  // by id; controls without an id are not listed
    // Each radio group by the id of its first button: the ids of its buttons in order.
    std::map<int, std::vector<int>> radioGroups;
    DialogBaseUnits units;
};

BuiltDialog BuildDialog(QWidget* dialog, const DialogTemplate& dialogTemplate);

// "ctl_<id>".
QString ControlObjectName(int id);

}  // namespace kes::ui
