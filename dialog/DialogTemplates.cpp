/*
 * Holds the dialogs as constant tables and hands them out as templates that are built once, on
 * first use. The main template is its table with the labels aligned to their fields. The service
 * template starts from the same table: ServiceControls adds a button, gives the hidden service
 * controls a place on the panel, shows them and appends the frames, and only then are the labels
 * aligned, because hidden ones are passed over. The order of a table carries meaning, as it sets
 * the tab order and the extent of the radio groups that RadioGroupsOf collects.
 */
#include "dialog/DialogTemplates.h"

#include <algorithm>
#include <array>
#include <vector>

// clang-format off
namespace kes::ui {
namespace {

using K = CtlKind;
using namespace style;

// Controls that are never shown have no place of their own; they share this one.
constexpr DluRect kParked{4, 4, 40, 12};

// Template 102, in template order, which is also the tab order.
constexpr ControlTemplate kMainControls[] = {
    // id    kind              caption                  styles                        place                 buddy  role
    {kNoId, K::GroupBox,     "DVR Configuration",     0,                            {15, 9, 133, 136}},
    {1075,  K::Label,        "RS485 ID",              kHidden,                      kParked},
    {1000,  K::DropDownList, "",                      kHidden | kSorted | kVScroll, kParked,              kNoId, "Local COM port"},
    {1027,  K::DropDownList, "",                      kVScroll,                     {93, 34, 47, 72},     kNoId, "RS485 ID list"},
    {kNoId, K::Label,        "Search Range",          kHidden,                      kParked,              1029},
    {1029,  K::Edit,         "",                      kHidden,                      kParked,              kNoId, "First ID of the search range"},
    {1030,  K::Edit,         "",                      kHidden,                      kParked,              kNoId, "Last ID of the search range"},
    {1028,  K::PushButton,   "Search",                kHidden,                      kParked},
    {1021,  K::GroupBox,     "Camera OSD Control",    kDisabled,                    {164, 40, 141, 75}},
    {1026,  K::CheckBox,     "On",                    kTextLeft,                    {270, 51, 25, 10},    kNoId, "OSD switch"},
    {1007,  K::PushButton,   "U",                     kDisabled,                    {218, 56, 24, 14},    kNoId, "OSD up"},
    {1010,  K::PushButton,   "L",                     kDisabled,                    {190, 73, 24, 14},    kNoId, "OSD left"},
    {1013,  K::PushButton,   "E",                     kDisabled,                    {218, 73, 24, 14},    kNoId, "OSD enter"},
    {1011,  K::PushButton,   "R",                     kDisabled,                    {246, 73, 24, 14},    kNoId, "OSD right"},
    {1012,  K::PushButton,   "D",                     kDisabled,                    {218, 90, 24, 14},    kNoId, "OSD down"},
    {1023,  K::PushButton,   "Reset",                 kDisabled,                    {271, 90, 26, 14},    kNoId, "Camera reset"},
    {kNoId, K::GroupBox,     "Select Firmware File",  0,                            {15, 151, 290, 34}},
    {1001,  K::CheckBox,     "",                      kDisabled,                    {19, 166, 11, 10},    kNoId, "Send firmware file"},
    {1005,  K::Edit,         "",                      kReadOnly,                    {36, 164, 234, 14},   kNoId, "Firmware path"},
    {1006,  K::PushButton,   "...",                   0,                            {276, 164, 22, 14},   kNoId, "Choose firmware file"},
    {kNoId, K::GroupBox,     "Upgrade Status",        0,                            {15, 187, 290, 49}},
    {1019,  K::Label,        "Static",                0,                            {31, 196, 11, 8},     kNoId, "File being sent"},
    {kNoId, K::Label,        "/",                     0,                            {43, 196, 8, 8}},
    {1015,  K::ProgressBar,  "",                      0,                            {27, 207, 204, 14},   kNoId, "Progress"},
    {kNoId, K::Label,        "Status :",              0,                            {27, 225, 26, 8}},
    {1018,  K::Label,        "Version Information",   0,                            {60, 225, 171, 8},    kNoId, "Status"},
    {1016,  K::PushButton,   "Download",              kDisabled,                    {244, 199, 56, 14}},
    {1017,  K::PushButton,   "Read Version",          0,                            {244, 218, 56, 14},   kNoId, "Read Version over the DVR"},
    {1031,  K::RadioButton,  "D-30Hz(AF)",            kHidden | kGroup,             kParked},
    {1032,  K::RadioButton,  "D-25Hz(AF)",            kHidden,                      kParked},
    {1033,  K::RadioButton,  "D-IR-30Hz(AF)",         kHidden,                      kParked},
    {1034,  K::RadioButton,  "D-IR-25Hz(AF)",         kHidden,                      kParked},
    {1036,  K::RadioButton,  "VD-30Hz(AF)",           kHidden,                      kParked},
    {1037,  K::RadioButton,  "VD-25Hz(AF)",           kHidden,                      kParked},
    {1038,  K::RadioButton,  "VD-IR-30Hz(AF)",        kHidden,                      kParked},
    {1040,  K::RadioButton,  "VD-IR-25Hz(AF)",        kHidden,                      kParked},
    {1041,  K::RadioButton,  "BM-30Hz(BL-IR-30Hz)",   kHidden,                      kParked},
    {1042,  K::RadioButton,  "BM-25Hz(BL-IR-25Hz)",   kHidden,                      kParked},
    {1035,  K::PushButton,   "Set",                   kHidden | kGroup,             kParked,              kNoId, "Set model variant"},
    {kNoId, K::Label,        "Serial Port",           kHidden,                      kParked,              1000},
    {1020,  K::Label,        "Static",                0,                            {53, 196, 19, 8},     kNoId, "Files selected"},
    {1024,  K::CheckBox,     "",                      0,                            kParked,              kNoId, "Unused option"},
    {1025,  K::CheckBox,     "",                      kTextLeft,                    {237, 6, 9, 10}},
    {kNoId, K::Label,        "~",                     kHidden,                      kParked},
    {1043,  K::PushButton,   "Set",                   kHidden,                      kParked,              kNoId, "Set hardware version"},
    {1046,  K::RadioButton,  "BOX-30Hz",              kHidden | kGroup,             kParked},
    {1047,  K::RadioButton,  "BOX-25Hz",              kHidden,                      kParked},
    {1048,  K::PushButton,   "Set",                   kHidden | kGroup,             kParked,              kNoId, "Set BOX variant"},
    {1049,  K::Edit,         "",                      kHidden,                      kParked},
    {1050,  K::Edit,         "",                      kHidden,                      kParked},
    {1051,  K::PushButton,   "Read Info",             kHidden,                      kParked},
    {kNoId, K::Label,        "H/W",                   kHidden,                      kParked,              1049},
    {kNoId, K::Label,        "Lens",                  kHidden,                      kParked,              1050},
    {1052,  K::Label,        "HW Version",            kHidden,                      kParked,              kNoId, "Hardware and lens information"},
    {1054,  K::PushButton,   "Shading",               kHidden | kDisabled,          kParked},
    {1055,  K::Edit,         "",                      kHidden,                      kParked},
    {kNoId, K::Label,        "etc",                   kHidden,                      kParked,              1055},
    {1056,  K::PushButton,   "INDOOR",                kHidden,                      kParked},
    {1057,  K::PushButton,   "OUTDOOR",               kHidden,                      kParked},
    {1058,  K::PushButton,   "RESET",                 kHidden,                      kParked,              kNoId, "Camera reset of the service set"},
    {1060,  K::PushButton,   "Quick AF",              kHidden,                      kParked},
    {1059,  K::PushButton,   "AF",                    kHidden,                      kParked},
    {1061,  K::Label,        "Static",                kHidden,                      kParked,              kNoId, "Model variant"},
    {1062,  K::DvrControl,   "",                      kHidden,                      kParked},
    {1063,  K::PushButton,   "Connect",               0,                            {35, 126, 50, 14}},
    {1065,  K::PushButton,   "Disconnect",            0,                            {91, 126, 50, 14}},
    {1066,  K::IpAddress,    "",                      0,                            {41, 52, 100, 15}},
    {kNoId, K::Label,        "DVR Serial Port",       0,                            {32, 19, 52, 8},      1067},
    {1067,  K::DropDownList, "",                      kVScroll,                     {93, 16, 47, 30}},
    {1070,  K::Edit,         "",                      0,                            {92, 90, 48, 14}},
    {1071,  K::Edit,         "",                      kPassword,                    {92, 108, 48, 14}},
    {kNoId, K::Label,        "User ID",               0,                            {32, 93, 41, 8},      1070},
    {kNoId, K::Label,        "Password",              0,                            {32, 111, 32, 8},     1071},
    {1008,  K::CheckBox,     "",                      kHidden | kDisabled,          kParked,              kNoId, "Send loader file"},
    {1009,  K::Edit,         "",                      kHidden | kReadOnly,          kParked,              kNoId, "Loader path"},
    {1014,  K::PushButton,   "...",                   kHidden,                      kParked,              kNoId, "Choose loader file"},
    {1072,  K::Label,        "Static",                0,                            {178, 131, 124, 10},  kNoId, "Connection status"},
    {kNoId, K::GroupBox,     "Connection Status",     0,                            {163, 119, 142, 26}},
    {kNoId, K::Label,        "IP",                    0,                            {31, 55, 8, 8},       1066},
    {1073,  K::RadioButton,  "Rev1.0(v1.x.x)",        kGroup,                       {172, 25, 66, 10}},
    {1074,  K::RadioButton,  "Rev2.0(v2.x.x)",        0,                            {239, 26, 63, 10}},
    {kNoId, K::GroupBox,     "Model Select",          kGroup,                       {163, 16, 141, 24}},
    {1076,  K::Label,        "Static",                0,                            {31, 36, 44, 8},      1027},
    {kNoId, K::Label,        "Port",                  0,                            {32, 76, 14, 8},      1077},
    {1077,  K::Edit,         "",                      0,                            {92, 72, 48, 14}},
    {kNoId, K::Label,        "Loader Upgrade",        0,                            {252, 6, 57, 8},      1025},
};

// Template 100.
constexpr ControlTemplate kAboutControls[] = {
    {kNoId, K::Icon,       "",                0,                 {11, 17, 20, 20},  kNoId, "Kestrune"},
    {kNoId, K::Label,      "Kestrune v2.1.2", 0,                 {40, 10, 119, 8}},
    {1,     K::PushButton, "OK",              kDefault | kGroup, {178, 7, 50, 16}},
};

// The service panel below the main form. Controls are found by id, labels by the control they
// name; the panel's own group frames follow the controls, so the tab order stays the main one.
struct PanelPlace {
    // In each row one of id and buddy is set and the other is kNoId; ServiceControls picks its way
    // of matching by whether id is set.
    int id;     // the control, or kNoId for a label found by its buddy
    int buddy;  // the control a label names
    DluRect place;
};

// The same as the height of the main form (247), so the panel starts where the form ends; a change
// of that height must be made here too.
constexpr int kPanelTop = 247;
// Added to kPanelTop this gives the client height of the service dialog, 247 + 168 = 415. The
// lowest frames end at 364 + 46 = 410, which leaves a margin of 5 units.
constexpr int kPanelHeight = 168;

// A row does two things: it gives a control its place on the panel and makes it visible. A hidden
// control without a row, such as the search range edits 1029 and 1030, stays hidden in the service
// dialog too. Places are measured from the top of the whole dialog, not of the panel, so y starts
// beyond kPanelTop. The order of the rows has no effect on the tab order, which comes from the
// control table.
constexpr PanelPlace kPanelPlaces[] = {
    // Model variant: three columns, Read Version and Set below the last column, clear of its
    // radio.
    {1031,  kNoId, {24, 260, 86, 10}},
    {1032,  kNoId, {112, 260, 86, 10}},
    {1033,  kNoId, {200, 260, 96, 10}},
    {1034,  kNoId, {24, 271, 86, 10}},
    {1036,  kNoId, {112, 271, 86, 10}},
    {1037,  kNoId, {200, 271, 96, 10}},
    {1038,  kNoId, {24, 282, 86, 10}},
    {1040,  kNoId, {112, 282, 86, 10}},
    {1041,  kNoId, {200, 282, 96, 10}},
    {1042,  kNoId, {24, 293, 86, 10}},
    {1061,  kNoId, {112, 294, 80, 8}},
    {1044,  kNoId, {198, 296, 58, 14}},
    {1035,  kNoId, {260, 296, 36, 14}},
    // BOX variant.
    {1046,  kNoId, {24, 327, 52, 10}},
    {1047,  kNoId, {24, 339, 52, 10}},
    {1048,  kNoId, {78, 331, 26, 14}},
    // H/W, Lens and etc, with Set, Read Info and the info text.
    {kNoId, 1049,  {123, 329, 16, 8}},
    {1049,  kNoId, {140, 326, 24, 14}},
    {kNoId, 1050,  {170, 329, 18, 8}},
    {1050,  kNoId, {189, 326, 20, 14}},
    {kNoId, 1055,  {215, 329, 12, 8}},
    {1055,  kNoId, {228, 326, 20, 14}},
    {1043,  kNoId, {254, 326, 44, 14}},
    {1051,  kNoId, {123, 343, 44, 14}},
    {1052,  kNoId, {173, 346, 125, 8}},
    // Image commands: two rows of three, so that each caption has room.
    {1054,  kNoId, {21, 375, 62, 14}},
    {1056,  kNoId, {86, 375, 62, 14}},
    {1057,  kNoId, {151, 375, 62, 14}},
    {1058,  kNoId, {21, 391, 62, 14}},
    {1059,  kNoId, {86, 391, 62, 14}},
    {1060,  kNoId, {151, 391, 62, 14}},
    // The local serial port.
    {kNoId, 1000,  {228, 377, 70, 8}},
    {1000,  kNoId, {228, 388, 71, 72}},
};

// These frames also serve the screen reader: EnclosingGroupCaption finds a control's group by its
// place alone. Radio 1031 at {24, 260, 86, 10} lies within the first frame, which spans x 15 to
// 305 and y 249 to 313, and so is described as "Model Variant". A control moved over the edge of
// its frame loses that description.
constexpr ControlTemplate kPanelFrames[] = {
    {kNoId, K::GroupBox, "Model Variant",    0, {15, 249, 290, 64}},
    {kNoId, K::GroupBox, "BOX",              0, {15, 316, 95, 44}},
    {kNoId, K::GroupBox, "Hardware Version", 0, {116, 316, 189, 44}},
    {kNoId, K::GroupBox, "Image",            0, {15, 364, 204, 46}},
    {kNoId, K::GroupBox, "Direct Link",      0, {222, 364, 83, 46}},
};

// Only on the panel: the version read over the local port, which tells the camera type that
// names the model variants. It follows the model group's Set button in the tab order.
constexpr ControlTemplate kLocalVersionButton =
    {1044, K::PushButton, "Read Version", kGroup, {}, kNoId, "Read Version over the serial port"};

// Derives the service dialog's controls from a copy of the main table, so the main dialog is not
// affected. The steps depend on their order: the extra button goes in first, because it has an
// empty place until its row in kPanelPlaces is applied, and the frames come last.
std::vector<ControlTemplate> ServiceControls() {
    std::vector<ControlTemplate> controls(std::begin(kMainControls), std::end(kMainControls));
    // The main table must keep a control with id 1035, as the new button is inserted right behind
    // it.
    const auto setModel = std::find_if(controls.begin(), controls.end(),
                                       [](const ControlTemplate& c) { return c.id == 1035; });
    // Behind button 1035, which has kGroup, the new button is already outside the radio group that
    // starts at 1031. The insertion may move the vector's storage, so setModel must not be used
    // after it. With this button the caption "Read Version" occurs twice, here and on 1017, and
    // AccessibleNameFor then reads out the role of each instead.
    controls.insert(setModel + 1, kLocalVersionButton);
    for (auto& c : controls) {
        for (const auto& p : kPanelPlaces) {
            // Many labels and frames share kNoId, so a row without an id can't be matched by id;
            // it looks for the label without an id that names the row's buddy. The row {kNoId,
            // 1049} thus finds the label "H/W", while the edit 1049 has a row of its own.
            const bool match = p.id != kNoId ? c.id == p.id
                                             : c.kind == K::Label && c.id == kNoId &&
                                                   c.buddy == p.buddy;
            if (!match) continue;
            c.place = p.place;
            // Only the hidden bit goes; the other styles stay. Button 1054 has kHidden and
            // kDisabled, so it appears on the panel but is still disabled.
            c.styles &= ~kHidden;
        }
    }
    // At the end of the list the frames leave the positions of all the other controls as they
    // were.
    controls.insert(controls.end(), std::begin(kPanelFrames), std::end(kPanelFrames));
    return controls;
}

// The order here is the order of the items in the list.
constexpr const char* kDvrPortItems[] = {"COM1", "COM2", "COM3", "CoC"};

// A label beside a one-line field (or a check box) takes the field's height and centres its line in it, so that
// its words sit on the field's middle whatever the font (in a box of the font's height, as
// placed, rounding leaves them a pixel or two off).
std::vector<ControlTemplate> WithLabelsOnTheirFields(std::vector<ControlTemplate> controls) {
    // The vector is a copy owned by this function and is changed in place. Nothing is added or
    // removed during the loop, so the references to a label and its field stay valid.
    for (auto& label : controls) {
        // Labels that are still hidden are left alone, so the service controls must be made
        // visible before this runs. "H/W" is aligned in the service dialog but keeps its parked
        // place in the main one.
        if (label.kind != K::Label || label.buddy == kNoId || (label.styles & kHidden)) continue;
        // Drop-down lists are not among the kinds accepted, so "DVR Serial Port", whose buddy 1067
        // is one, keeps its own place and height.
        const auto field = std::find_if(controls.begin(), controls.end(), [&](const auto& c) {
            return c.id == label.buddy &&
                   (c.kind == K::Edit || c.kind == K::IpAddress || c.kind == K::CheckBox) &&
                   !(c.styles & kHidden);
        });
        // Reached when the buddy is of another kind, is hidden or is not in this dialog; the label
        // then stays as placed.
        if (field == controls.end()) continue;
        const DluRect& box = field->place;
        const DluRect& words = label.place;
        // True when the two vertical spans overlap; x plays no part. "User ID" covers y 93 to 101
        // and its field 1070 covers 90 to 104, so they are beside each other. A label that ends
        // just where its field begins does not count, and one set above its field is not pulled
        // onto it.
        const bool beside = words.y < box.y + box.height && box.y < words.y + words.height;
        if (!beside) continue;
        // words refers to this same place, so the overlap has to be worked out before these lines
        // change it. "User ID" goes from y 93, height 8 to y 90, height 14; x and width are kept.
        label.place.y = box.y;
        label.place.height = box.height;
        // Without this bit the taller box would not say that the line belongs in its middle.
        label.styles |= kCenterV;
    }
    return controls;
}

}  // namespace

// The template holds only a span, so the vector it points into must live as long: both are static,
// and the vector is declared first. The controls therefore keep their addresses, which matters to
// CaptionRepeats: it tells a control from the others by address, so callers should pass it a
// control taken from the template itself and not a copy.
const DialogTemplate& MainDialogTemplate() {
    static const std::vector<ControlTemplate> controls = WithLabelsOnTheirFields(
        std::vector<ControlTemplate>(std::begin(kMainControls), std::end(kMainControls)));
    static const DialogTemplate t{102, "Kestrune v2.1.2-Loader", 321, 247, 8, controls};
    return t;
}

// Has the same resource id, caption, width and point size as the main template, so resourceId
// can't tell the two apart; they differ in height and controls.
const DialogTemplate& ServiceDialogTemplate() {
    // ServiceControls has to finish first: the alignment needs the labels and fields in their
    // panel places and already visible.
    static const std::vector<ControlTemplate> controls = WithLabelsOnTheirFields(ServiceControls());
    static const DialogTemplate t{102, "Kestrune v2.1.2-Loader", 321, kPanelTop + kPanelHeight, 8,
                                  controls};
    return t;
}

const DialogTemplate& AboutDialogTemplate() {
    // Spans the constant table directly, with no vector between, as no label here names a field
    // that it would have to be aligned to.
    static const DialogTemplate t{100, "About Kestrune", 235, 55, 8, kAboutControls};
    return t;
}

// The span refers to a constant array of static lifetime, so callers may keep it.
std::span<const char* const> DvrPortListItems() { return kDvrPortItems; }

// Works on the order of the controls alone and ignores places and the hidden bit, so hidden groups
// are listed too. The main template gives three groups, keyed 1031, 1046 and 1073; a template
// without radio buttons gives an empty map. The position of an id in its list is the index that
// DataExchange::Radio stores, and ids can have gaps: in the first group index 3 is 1034 but index
// 4 is 1036.
std::map<int, std::vector<int>> RadioGroupsOf(const DialogTemplate& t) {
    std::map<int, std::vector<int>> groups;
    const auto& controls = t.controls;
    for (size_t i = 0; i < controls.size(); ++i) {
        const auto& first = controls[i];
        // Only a radio button with kGroup opens a group; one with no such button before it would
        // end up in no list.
        if (first.kind != CtlKind::RadioButton || !(first.styles & style::kGroup)) continue;
        std::vector<int>& ids = groups[first.id];
        // Starts at i so that the first button is itself the first entry of its list.
        for (size_t j = i; j < controls.size(); ++j) {
            // The first button has kGroup as well, hence the test for j > i. Any kind of control
            // with the bit ends the group: push button 1035 closes the one from 1031, and the
            // frame "Model Select" the one from 1073.
            if (j > i && (controls[j].styles & style::kGroup)) break;
            // Other controls without kGroup that stand between the buttons are skipped and do not
            // end the group.
            if (controls[j].kind == CtlKind::RadioButton) ids.push_back(controls[j].id);
        }
    }
    return groups;
}

}  // namespace kes::ui
// clang-format on
