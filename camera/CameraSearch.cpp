/*
 * Takes a picked list text down to the one-byte ID that downloads later put in their frames, and
 * runs the search in two halves: OnSearch locks the button and starts the worker, SearchThread
 * stores the ID and unlocks it.
 */
#include "camera/CameraSearch.h"

namespace kes {

uint8_t Rs485IdFromText(std::string_view text) {
    // Kept modulo 256 while reading: the stored byte is the low byte of the number either way.
    uint8_t id = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        // "260" goes 2, 26, 4.
        id = static_cast<uint8_t>(id * 10 + (c - '0'));
    }
    return id;
}

void OnSelchangeRs485Id(SessionState& state, std::string_view selectedText) {
    state.m_Rs485Id = Rs485IdFromText(selectedText);
}

bool OnSearch(SessionState& state, SearchUi& ui) {
    if (state.m_DvrConnected != 1 || state.m_DvrPortOpen != 1) return false;
    ui.UpdateControls(true);
    ui.ResetIdList();
    state.m_Rs485Id = 0;
    state.m_Searching = 1;
    ui.EnableSearchButton(false);
    ui.StartSearchThread();
    ui.UpdateControls(false);
    return true;
}

void SearchThread(SessionState& state, SearchUi& ui, WorkerWindow& window) {
    std::string selected;
    window.RunOnUi([&] {
        ui.AddId("1");
        ui.SelectId(0);
        // Filled by reference and read right after the call, so RunOnUi must not return before
        // this has run.
        selected = ui.SelectedIdText();
    });
    state.m_Rs485Id = Rs485IdFromText(selected);
    state.m_Searching = 0;
    window.RunOnUi([&] { ui.EnableSearchButton(true); });
    state.m_LocalBaud = 19200;
}

}  // namespace kes
