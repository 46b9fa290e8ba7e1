// The configuration file on Windows: read and replaced through the wide API. A replacement
// keeps the old file's access list (ReplaceFileW), so an edit never opens the verifiers to
// more readers; a new file takes its folder's. Who may read the file is its access list, which
// the daemon does not judge.
#include <windows.h>

#include <algorithm>
#include <optional>

#include "core/platform/Win32Text.h"
#include "dvrd/DvrConfig.h"

namespace kes::dvrd {
namespace {

using win32::SystemText;
using win32::Widen;

// A missing folder on the way counts the same as a missing file: both mean there is no
// configuration yet.
bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A new, empty file beside `target` that no other writer holds (CREATE_NEW); its name in *temp.
HANDLE CreateFileBeside(const std::wstring& target, std::wstring* temp, DWORD* error) {
    HANDLE h = INVALID_HANDLE_VALUE;
    // The name joins the process ID and the tick count, so process 412 at tick 90000 tries
    // ".412-90000.tmp" after the target's name. Adding the attempt moves on to another name even
    // when the tick count has not changed.
    for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        *temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount64() + attempt) + L".tmp";
        h = CreateFileW(temp->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
        *error = GetLastError();
        // Only a taken name is worth another try. Any other error, such as a folder that refuses
        // writing, would come back for each name, so it ends the loop with its code in *error.
        if (h == INVALID_HANDLE_VALUE && *error != ERROR_FILE_EXISTS &&
            *error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    return h;
}

// WriteFile takes a 32-bit count, so the text goes out in pieces of at most 1 GiB: 2.5 GiB would
// take writes of 1, 1 and 0.5. A write that succeeds with no bytes counts as a failure, or the
// loop would never end.
bool WriteAllAndFlush(HANDLE h, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0) return false;
        done += n;
    }
    // Flushed before the caller puts the file in the target's place, so that the name does not
    // come to stand for contents still in the cache.
    return FlushFileBuffers(h) != 0;
}

}  // namespace

// A missing file is a success with *exists false and empty text; *error is set only when the
// result is false.
bool ReadConfigText(const std::string& path, std::string* text, bool* exists, std::string* error) {
    *exists = false;
    text->clear();
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && Missing(GetLastError())) return true;
    // Tested before the open, because opening a directory this way fails with access denied and
    // would produce the misleading advice about permissions.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = "Cannot read " + path + ": it is not a regular file";
        return false;
    }
    // Sharing everything lets another process write, rename or delete the file while it is being
    // read here.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        // The file may have gone since its attributes were read; that is still "no file", not an
        // error.
        if (Missing(e)) return true;
        *error = e == ERROR_ACCESS_DENIED
                     ? "Permission denied reading " + path +
                           ": give the user the daemon runs as read access to it (the file's "
                           "Properties, Security)"
                     : "Cannot read " + path + ": " + SystemText(e);
        return false;
    }
    // A device name (NUL, COM1) opens like a file.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        *error = "Cannot read " + path + ": it is not a regular file";
        return false;
    }
    char chunk[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) {
            *error = "Cannot read " + path + ": " + SystemText(GetLastError());
            CloseHandle(h);
            return false;
        }
        // A successful read of zero bytes is the end of the file.
        if (n == 0) break;
        text->append(chunk, n);
    }
    CloseHandle(h);
    *exists = true;
    return true;
}

bool WriteConfigText(const std::string& path, const std::string& text, std::string* error) {
    const std::wstring target = Widen(path);
    const bool existing = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!existing && !Missing(GetLastError())) {
        *error = "Cannot examine " + path + ": " + SystemText(GetLastError());
        return false;
    }
    // Checked before the temporary file is made, so a refusal leaves the folder as it was.
    if (existing) {
        if (const auto problem = HardLinkProblem(path)) {
            *error = *problem;
            return false;
        }
    }
    std::wstring temp;
    DWORD e = ERROR_SUCCESS;
    HANDLE h = CreateFileBeside(target, &temp, &e);
    if (h == INVALID_HANDLE_VALUE) {
        *error = (e == ERROR_ACCESS_DENIED ? "Permission denied writing next to "
                                           : "Cannot write next to ") +
                 path + ": " + SystemText(e) + ". Check that its folder is writable";
        return false;
    }
    bool ok = WriteAllAndFlush(h, text);
    // Taken before CloseHandle, which may change the last error. The handle must be closed before
    // the replacement: it was opened without sharing, and the rename would fail while it is held.
    e = GetLastError();
    CloseHandle(h);
    if (ok) {
        // ReplaceFileW needs an existing target, so a first write is a plain move instead.
        ok = existing ? ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                     REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0
                      : MoveFileExW(temp.c_str(), target.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
        e = GetLastError();
    }
    if (ok) return true;
    // The reason is already in e, so deleting the temporary file cannot alter what is reported.
    DeleteFileW(temp.c_str());
    *error = (e == ERROR_ACCESS_DENIED ? "Permission denied writing " : "Cannot write ") + path +
             ": " + SystemText(e);
    return false;
}

// Asking for the attributes alone is enough to get the link count. A file that cannot be opened or
// examined yields no problem here; the write that follows meets its own errors.
std::optional<std::string> HardLinkProblem(const std::string& path) {
    HANDLE h = CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!known || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks <= 1)
        return std::nullopt;
    return path + " has " + std::to_string(info.nNumberOfLinks) +
           " names (hard links): replacing it would change this name only and leave the others "
           "with the old users. Nothing was changed. Keep one name (remove the other links) and "
           "run adduser again";
}

// Who may read the file is its access list; the daemon does not guess at one.
std::optional<std::string> ReadableByOthersWarning(const std::string&) { return std::nullopt; }

}  // namespace kes::dvrd
