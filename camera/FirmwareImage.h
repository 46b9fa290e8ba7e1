// A firmware image as the download sends it: read whole once, before the first frame, and held
// against its SHA-256 digest, so that the bytes that were checked are the bytes that are sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera/ImageChecksum.h"

namespace kes {

struct FirmwareImage {
    std::string path;
    std::vector<uint8_t> bytes;
    ImageChecksum checksum;
};

enum class ImageLoad {
    kLoaded,     // read, and its checksum does not stand in the way (see image.checksum)
    kNotOpened,  // missing, unreadable, not a regular file, empty or too large
    kRefused,    // read, but its checksum refuses it (image.checksum.refusal says why)
};

// The whole image: a regular file of 1 byte up to kMaxImageSize - 1 that opens and reads to
// its end. The file check refuses the rest already; this holds when the file changed since.
// Stops reading one chunk beyond the limit.
bool ReadImageBytes(const std::string& path, std::vector<uint8_t>& bytes);

// Reads the image at path once and checks the bytes read against source's digest.
ImageLoad LoadFirmwareImage(const std::string& path, const DigestSource& source,
                            FirmwareImage* image);

}  // namespace kes
