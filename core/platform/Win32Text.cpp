/*
 * Converts between UTF-8 and UTF-16 and words system error codes. Each conversion asks the system
 * twice: first without a buffer for the length, then to fill a string of that length.
 */
#include "core/platform/Win32Text.h"

#include <windows.h>

namespace kes::win32 {

std::wstring Widen(const std::string& text) {
    // The system call refuses a length of zero, so empty text ends here.
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // The length was passed explicitly, so n counts no terminator: the two bytes of "é" give 1.
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n,
                        nullptr, nullptr);
    return narrow;
}

std::string SystemText(unsigned long error) {
    char* buffer = nullptr;
    // The system allocates the text, so it takes the pointer's address, hence the cast. Inserts
    // such as %1 stay as they are, since no arguments are given.
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = n ? std::string(buffer, n) : "error " + std::to_string(error);
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace kes::win32
