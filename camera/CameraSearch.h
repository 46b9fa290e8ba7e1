// The RS485 ID choice and the camera search. The search sends nothing: it rebuilds the ID
// list with the single entry 1 and selects it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/SessionState.h"
#include "core/WorkerWindow.h"

namespace kes {

// The leading decimal digits of a list entry as a byte (0 when the text does not begin with
// a digit, as a channel entry "CH7" does).
uint8_t Rs485IdFromText(std::string_view text);

// The list's selection changed: m_Rs485Id from the selected entry's text (UI thread).
void OnSelchangeRs485Id(SessionState& state, std::string_view selectedText);

// What the search needs of the dialog. Every call runs on the UI thread; SearchThread
// reaches it through WorkerWindow::RunOnUi.
class SearchUi {
  public:
    virtual ~SearchUi() = default;
    virtual void UpdateControls(bool save) = 0;
    virtual void ResetIdList() = 0;                   // empty the RS485 ID list
    virtual void AddId(const std::string& text) = 0;  // append an entry
    virtual void SelectId(int index) = 0;             // select an entry by index
    virtual std::string SelectedIdText() = 0;         // text of the selected entry
    virtual void EnableSearchButton(bool enable) = 0;
    virtual void StartSearchThread() = 0;  // run SearchThread on a worker
};

// The Search button (UI thread). Does nothing unless the DVR is connected and its port open;
// returns whether a search was started.
bool OnSearch(SessionState& state, SearchUi& ui);

// The search worker.
void SearchThread(SessionState& state, SearchUi& ui, WorkerWindow& window);

}  // namespace kes
