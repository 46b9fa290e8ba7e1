// The system's serial ports on Windows: the values of the registry key in which the serial
// drivers publish their port names.
#include <windows.h>

#include "serial/PortDiscovery.h"

namespace kes {
namespace {

std::string Narrow(const wchar_t* text, size_t length) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr,
                        nullptr);
    return out;
}

}  // namespace

std::vector<std::string> SystemSerialPorts(const std::string& /*systemRoot*/) {
    std::vector<std::string> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return ports;
    }
    DWORD values = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        values != 0) {
        // A value whose name or data does not fit these buffers is no port name we could
        // open; it is passed over, and the ports after it are still listed.
        for (DWORD index = 0;; ++index) {
            wchar_t name[255];
            wchar_t data[255];
            DWORD nameLength = 255;
            DWORD dataBytes = 510;
            DWORD type = 0;
            const LONG result = RegEnumValueW(key, index, name, &nameLength, nullptr, &type,
                                              reinterpret_cast<BYTE*>(data), &dataBytes);
            if (result == ERROR_MORE_DATA) continue;
            if (result != ERROR_SUCCESS) break;
            if (type != REG_SZ) continue;
            size_t chars = dataBytes / sizeof(wchar_t);
            while (chars > 0 && data[chars - 1] == L'\0') --chars;
            ports.push_back(Narrow(data, chars));
        }
    }
    RegCloseKey(key);
    return ports;
}

}  // namespace kes
