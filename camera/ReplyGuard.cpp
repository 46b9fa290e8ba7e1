#include "camera/ReplyGuard.h"

namespace kes {

bool CanBeginVersionText(uint8_t b) {
    // A version number, the prefix of a prefixed text, or a type letter: the parser reads a
    // type letter wherever it stands, so a text may be no more than one.
    return (b >= '0' && b <= '9') || b == 0x0F || b == 'B' || b == 'M' || b == 'D' || b == 'S';
}

bool CanBeginReplyFrame(uint8_t b) { return b == 0xFF; }

size_t LeadingNoise(const SessionState& s, ReplyEntry entry, const uint8_t* data, size_t length) {
    if (data == nullptr) return 0;
    const bool version = s.m_ReadingVersion.load() != 0;
    const bool frames =
        s.m_ReadingModel.load() != 0 || s.m_ReadingInfo.load() != 0 || s.m_Downloading.load() != 0;
    if (!version && !frames) return 0;
    if (entry == ReplyEntry::kDirect && s.m_Searching.load() != 0) return 0;
    // Begun: a frame's sync byte read (or the search watch's count running), or on the DVR
    // entry a version text's first bytes held for the rest.
    if (s.m_ReplyState != 0) return 0;
    if (version && entry == ReplyEntry::kDvr && s.m_ReplyLen != 0) return 0;
    size_t n = 0;
    while (n < length) {
        const uint8_t b = data[n];
        if ((version && CanBeginVersionText(b)) || (frames && CanBeginReplyFrame(b))) break;
        ++n;
    }
    return n;
}

}  // namespace kes
