// The console's own input and output (CONIN$, CONOUT$), so that the prompt reaches the person
// even when standard input or output are redirected.
#include <windows.h>

#include <vector>

#include "cli/PasswordSource.h"

namespace kes::cli {
namespace {

std::wstring Wide(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace

bool PromptWithoutEcho(const std::string& prompt, std::string* line) {
    line->clear();
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return false;
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    DWORD saved = 0;
    if (out == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &saved)) {
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        CloseHandle(in);
        return false;
    }
    SetConsoleMode(in, (saved | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
    const std::wstring text = Wide(prompt);
    DWORD written = 0;
    WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    std::vector<wchar_t> typed(1024);
    DWORD got = 0;
    const bool read =
        ReadConsoleW(in, typed.data(), static_cast<DWORD>(typed.size()), &got, nullptr);
    SetConsoleMode(in, saved);
    WriteConsoleW(out, L"\r\n", 2, &written, nullptr);
    CloseHandle(out);
    CloseHandle(in);
    if (!read) return false;
    size_t length = 0;
    while (length < got && typed[length] != L'\r' && typed[length] != L'\n') ++length;
    if (length > 0) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, typed.data(), static_cast<int>(length),
                                          nullptr, 0, nullptr, nullptr);
        line->resize(n > 0 ? static_cast<size_t>(n) : 0);
        WideCharToMultiByte(CP_UTF8, 0, typed.data(), static_cast<int>(length), line->data(), n,
                            nullptr, nullptr);
    }
    SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
    return true;
}

// Who may read a file is in its access list, which a mode does not show; files under the
// user's profile are the user's alone by default. No warning is given on a guess.
bool ReadableByOthers(const std::string&) { return false; }

}  // namespace kes::cli
