/*
 * Both directions go through std::u8string, which std::filesystem::path takes as UTF-8 on every
 * platform, whatever the code page.
 */
#include "core/Utf8Path.h"

namespace kes {

std::filesystem::path Utf8Path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8String(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace kes
