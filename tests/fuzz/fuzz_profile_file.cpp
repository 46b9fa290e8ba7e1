// The settings file as anyone may leave it: reading never crashes, and a value written into
// any such file reads back as written while the file's other keys keep their values.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "core/ProfileFile.h"

namespace {

// A name or value of the kinds the program writes (paths): no line breaks, no brackets or
// '=' that would change a line's meaning, no spaces at its ends.
std::string Plain(const uint8_t* data, size_t size) {
    static const char kChars[] = "abcXYZ019_-./\\:~ ";
    std::string out;
    for (size_t i = 0; i < size; ++i) out += kChars[data[i] % (sizeof kChars - 1)];
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const size_t sectionLength = 1 + data[0] % 8, keyLength = 1 + data[1] % 8,
                 valueLength = data[2] % 32;
    data += 3;
    size -= 3;
    if (size < sectionLength + keyLength + valueLength) return 0;
    const std::string section = Plain(data, sectionLength);
    const std::string key = Plain(data + sectionLength, keyLength);
    const std::string value = Plain(data + sectionLength + keyLength, valueLength);
    const size_t used = sectionLength + keyLength + valueLength;

    static const std::string file = "/tmp/kes_fuzz_profile_" + std::to_string(::getpid()) + ".ini";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + used),
               static_cast<std::streamsize>(size - used));

    // Another key of the file, which the write must leave as it was.
    const std::string otherSection = "Fw Path", otherKey = "Main";
    const std::string otherBefore =
        kes::GetPrivateProfileString(otherSection, otherKey, "<none>", file);
    (void)kes::GetPrivateProfileString(section, key, "", file, 1 + data[0] % 300);

    if (section.empty() || key.empty()) return 0;
    if (!kes::WritePrivateProfileString(section, key, value, file)) return 0;
    if (kes::GetPrivateProfileString(section, key, "<none>", file, 4096) != value) __builtin_trap();
    const bool sameKey = kes::GetPrivateProfileString(section, key, "", file) ==
                             kes::GetPrivateProfileString(otherSection, otherKey, "", file) &&
                         section.size() == otherSection.size();
    if (!sameKey &&
        kes::GetPrivateProfileString(otherSection, otherKey, "<none>", file) != otherBefore) {
        // Names match without regard to case: the write may have been to that very key.
        std::string s = section, k = key;
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (s != "fw path" || k != "main") __builtin_trap();
    }
    return 0;
}
