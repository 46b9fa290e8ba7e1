// Text at the Win32 edge: UTF-8 to the wide strings the W calls take, and the system's words
// for an error code.
#pragma once

#include <string>

namespace kes::win32 {

std::wstring Widen(const std::string& text);
// The wide text of a W call back to UTF-8.
std::string Narrow(const std::wstring& text);
// FormatMessage's text for a GetLastError code, without its line end.
std::string SystemText(unsigned long error);

}  // namespace kes::win32
