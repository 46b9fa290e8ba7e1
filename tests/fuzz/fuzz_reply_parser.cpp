// Drives both entries of the reply parser with deliveries and mode flags taken from the input
// and checks after every delivery that the session stays consistent.
//
// Input: the RS485 ID, the camera type, then records of [control][length][bytes]. Control
// bit 0 picks the entry (0 DVR, 1 direct); bits 1 to 4 set the version, model, info and
// download modes before the delivery; bit 5 toggles the search; bit 6 clears the refusal
// flag as a new download does; bit 7 reads a second length byte (deliveries up to 64 KiB).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera/ReplyParser.h"

namespace {

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) {                                               \
            std::fprintf(stderr, "inconsistent state: %s\n", #cond); \
            std::abort();                                            \
        }                                                            \
    } while (false)

bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
            extra = 1;
        } else {
            return false;  // the parser writes nothing beyond U+00FF
        }
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += 1 + extra;
    }
    return true;
}

bool IsModelName(const std::string& text) {
    if (text == "none") return true;
    for (uint8_t type = 1; type <= 4; ++type) {
        for (uint8_t code = 0; code <= 9; ++code) {
            const char* name = kes::ModelName(type, code);
            if (name != nullptr && text == name) return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    kes::SessionState s;
    s.m_Rs485Id = data[0];
    s.m_CameraType = data[1] % 5;
    s.m_ModelText = "none";
    // Whatever an earlier session left in the buffer must never show.
    std::memset(s.m_ReplyBuf.data(), 0xA5, s.m_ReplyBuf.size());
    kes::ReplyParser parser(s);

    const bool sawA5 = std::memchr(data, 0xA5, size) != nullptr;
    size_t pos = 2;
    while (pos < size) {
        const uint8_t control = data[pos++];
        size_t length = 0;
        if (pos < size) length = data[pos++];
        if ((control & 0x80) && pos < size) length = length << 8 | data[pos++];
        if (length > size - pos) length = size - pos;

        if (control & 0x02) s.m_ReadingVersion = 1;
        if (control & 0x04) s.m_ReadingModel = 1;
        if (control & 0x08) s.m_ReadingInfo = 1;
        if (control & 0x10) s.m_Downloading = 1;
        if (control & 0x20) s.m_Searching = s.m_Searching ? 0 : 1;
        if (control & 0x40) s.m_AckBlocked = 0;

        const uint8_t ackBefore = s.m_AckState;
        const bool blocked = s.m_AckBlocked != 0;
        if (control & 0x01) {
            parser.OnDirectData(data + pos, length);
        } else {
            parser.OnDvrData(data + pos, static_cast<uint32_t>(length));
        }
        pos += length;

        CHECK(s.m_ReplyLen <= s.m_ReplyBuf.size());
        CHECK(s.m_ReplyState <= 8);
        CHECK(s.m_AckState % 16 == 0);
        CHECK(!blocked || s.m_AckState == ackBefore);  // a refusal stops all counting
        CHECK(s.m_CameraType <= 4);
        CHECK(s.m_InfoToggle <= 1);
        CHECK(s.m_PrefixedVersion <= 1);
        CHECK(IsUtf8(s.m_StatusText));
        CHECK(s.m_StatusText.find("\xC2\xA5") == std::string::npos || sawA5);
        CHECK(IsModelName(s.m_ModelText));
    }
    return 0;
}
