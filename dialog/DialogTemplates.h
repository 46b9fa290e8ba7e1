// The dialog templates of the program as data: every control with its id, kind, caption, style
// and place in dialog units. A host turns a template into its toolkit's controls (ui/
// DialogBuilder.h for Qt); the tables themselves live in DialogTemplates.cpp and read like a
// resource script.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace kes::ui {

enum class CtlKind {
    GroupBox,
    Label,
    DropDownList,
    Edit,
    PushButton,
    CheckBox,
    RadioButton,
    ProgressBar,
    IpAddress,
    Icon,
    DvrControl,  // the DVR link: no widget, the dialog is handed the control itself
};

// Style bits of a control.
namespace style {
constexpr uint32_t kHidden = 1u << 0;
constexpr uint32_t kDisabled = 1u << 1;
constexpr uint32_t kGroup = 1u << 2;     // starts a new group (radio groups end here)
constexpr uint32_t kTextLeft = 1u << 3;  // check box with its text left of the box
constexpr uint32_t kSorted = 1u << 4;
constexpr uint32_t kVScroll = 1u << 5;
constexpr uint32_t kReadOnly = 1u << 6;
constexpr uint32_t kPassword = 1u << 7;
constexpr uint32_t kDefault = 1u << 8;  // the default push button
constexpr uint32_t kCenterV = 1u << 9;  // a label's line centred top to bottom in its box
}  // namespace style

constexpr int kNoId = -1;

// A place in dialog units: x, y, width, height.
struct DluRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct ControlTemplate {
    int id;  // kNoId for labels and group boxes without a role
    CtlKind kind;
    const char* caption;  // "" for none
    uint32_t styles;
    DluRect place;
    // For labels: the id of the control this label names (its buddy), else kNoId.
    int buddy = kNoId;
    // A short name of the control's role, spoken when it has neither a caption nor a label.
    const char* role = "";
};

struct DialogTemplate {
    int resourceId;
    const char* caption;
    int width;  // client area, dialog units
    int height;
    int pointSize;
    std::span<const ControlTemplate> controls;
};

// The main window.
const DialogTemplate& MainDialogTemplate();
// The main window with its service panel shown below the main form (kestrune --service): the
// same controls, the service controls placed and visible, and the panel's group frames.
const DialogTemplate& ServiceDialogTemplate();
// The About box.
const DialogTemplate& AboutDialogTemplate();

// Each radio group by the id of its first button: the ids of its buttons in order. A radio
// button that starts a group takes the radio buttons after it, up to the next control that
// starts a group.
std::map<int, std::vector<int>> RadioGroupsOf(const DialogTemplate& dialogTemplate);

// Initial items of drop-down lists that come with the template, in order.
std::span<const char* const> DvrPortListItems();

}  // namespace kes::ui
