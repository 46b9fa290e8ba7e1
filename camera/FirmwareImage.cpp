/*
 * Reads an image into memory in chunks, then passes those same bytes to the checksum check and
 * folds both outcomes into one ImageLoad.
 */
#include "camera/FirmwareImage.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "camera/FirmwareCheck.h"
#include "core/Utf8Path.h"

namespace kes {

bool ReadImageBytes(const std::string& path, std::vector<uint8_t>& bytes) {
    std::error_code ec;
    // A pipe or a device put in the file's place would hold the open or the reads.
    if (!std::filesystem::is_regular_file(Utf8Path(path), ec)) return false;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFileUtf8(path, "rb"),
                                                               &std::fclose);
    if (!file) return false;
    bytes.clear();
    std::vector<uint8_t> chunk(64 * 1024);
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
        // On false, bytes may still hold a partial image.
        if (bytes.size() >= kMaxImageSize) return false;
        // A short count means end of file or an error; a file of exactly 128 KiB takes a third
        // read, which returns 0.
        if (got < chunk.size()) break;
    }
    // Tells a read error from the end of the file.
    return !std::ferror(file.get()) && !bytes.empty();
}

ImageLoad LoadFirmwareImage(const std::string& path, const DigestSource& source,
                            FirmwareImage* image) {
    image->path = path;
    // Clears an earlier verdict, so a failed read leaves kUnchecked.
    image->checksum = ImageChecksum{};
    if (!ReadImageBytes(path, image->bytes)) return ImageLoad::kNotOpened;
    image->checksum = CheckImageChecksum(path, image->bytes, source);
    // kUnchecked and kNotNamed also count as loaded.
    return image->checksum.Refused() ? ImageLoad::kRefused : ImageLoad::kLoaded;
}

}  // namespace kes
