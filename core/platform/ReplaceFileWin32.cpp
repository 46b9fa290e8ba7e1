#include <windows.h>

#include <algorithm>
#include <string>

#include "core/platform/ReplaceFile.h"
#include "core/platform/Win32Text.h"

namespace kes {
namespace {

using win32::SystemText;
using win32::Widen;

}  // namespace

// A secret needs nothing more here: the file sits in the user's own profile folder, which
// other users cannot read.
bool ReplaceFileContent(const std::string& file, const std::string& text, std::string* problem,
                        bool /*secret*/) {
    const std::wstring target = Widen(file);
    // A name no other writer holds: CREATE_NEW fails on an existing file or link, so a clash
    // only moves on to the next number.
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD err = ERROR_SUCCESS;
    for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(GetTickCount64() + attempt) + L".tmp";
        h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        err = GetLastError();
        if (h == INVALID_HANDLE_VALUE && err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        *problem = "cannot create a file beside " + file + ": " + SystemText(err);
        return false;
    }
    size_t done = 0;
    bool written = true;
    while (written && done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
        DWORD n = 0;
        written = WriteFile(h, text.data() + done, chunk, &n, nullptr) && n > 0;
        done += n;
    }
    written = written && FlushFileBuffers(h);
    const DWORD writeError = GetLastError();
    CloseHandle(h);
    if (!written) {
        *problem = "cannot write " + file + ": " + SystemText(writeError);
        DeleteFileW(temp.c_str());
        return false;
    }
    // Unlike rename() on POSIX, MoveFile refuses an existing target unless told to replace it.
    if (!MoveFileExW(temp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *problem = "cannot replace " + file + ": " + SystemText(GetLastError());
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace kes
