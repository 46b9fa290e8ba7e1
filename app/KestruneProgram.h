// The whole of kestrune on Linux: the application, its options, the demo's DVR, the DVR link
// control and the main dialog in its Qt window, run modally, and the cleanup after it.
#pragma once

#include <functional>

namespace kes {
namespace ui {
class QtDialogHost;
}

// Returns the program's exit code. `built` (for tests) is called with the window once it is
// built, before it runs.
int RunKestrune(int argc, char** argv,
                const std::function<void(ui::QtDialogHost&)>& built = nullptr);

}  // namespace kes
