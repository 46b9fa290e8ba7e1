#include "camera/ReplyParser.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "camera/ReplyGuard.h"

namespace kes {
namespace {

constexpr uint8_t kSync = 0xFF;
constexpr uint8_t kDot = 0x2E;
constexpr uint8_t kRefuse = 0x44;  // 'D': the camera refuses the download
constexpr char kLoaderLabel[] = " ,   Loader - v";

// Reply frame positions of m_ReplyState.
constexpr uint8_t kExpectSync = 0;
constexpr uint8_t kExpectAddress = 1;
constexpr uint8_t kExpectData = 2;
constexpr uint8_t kExpectChecksum = 3;

// The search watch's counter: '1', '.', six more bytes, then the byte that clears the modes.
constexpr uint8_t kSearchWatchEnd = 8;

enum class Form { kA, kB, kN };

uint8_t CameraTypeOf(uint8_t b) {
    switch (b) {
        case 'B':
            return 1;
        case 'M':
            return 2;
        case 'D':
            return 3;
        case 'S':
            return 4;
        default:
            return 0;
    }
}

// A version byte as the character of the same code; the texts are UTF-8.
void AppendByte(std::string& text, uint8_t b) {
    if (b == 0x00 || b == 0xFF) return;
    if (b < 0x80) {
        text.push_back(static_cast<char>(b));
    } else {
        text.push_back(static_cast<char>(0xC0 | (b >> 6)));
        text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
}

void AppendDecimal(std::string& text, unsigned value) { text += std::to_string(value); }

}  // namespace

const char* ModelName(uint8_t cameraType, uint8_t modelVariant) {
    static constexpr std::array<std::array<const char*, 4>, 10> kNames = {{
        {"BOX-30Hz", "D-AF-30Hz", "D-30Hz", "D-30Hz"},
        {"BOX-25Hz", "D-AF-25Hz", "D-25Hz", "D-25Hz"},
        {nullptr, "D-AF-IR-30Hz", "D-IR-30Hz", "D-IR-30Hz"},
        {nullptr, "D-AF-IR-25Hz", "D-IR-25Hz", "D-IR-25Hz"},
        {nullptr, "VD-AF-30Hz", "VD-30Hz", "VD-30Hz"},
        {nullptr, "VD-AF-25Hz", "VD-25Hz", "VD-25Hz"},
        {nullptr, "VD-AF-IR-30Hz", "VD-IR-30Hz", "VD-IR-30Hz"},
        {nullptr, "VD-AF-IR-25Hz", "VD-IR-25Hz", "VD-IR-25Hz"},
        {nullptr, "BL-IR-30Hz", nullptr, "BM-30Hz"},
        {nullptr, "BL-IR-25Hz", nullptr, "BM-25Hz"},
    }};
    if (cameraType < 1 || cameraType > 4 || modelVariant >= kNames.size()) return nullptr;
    return kNames[modelVariant][cameraType - 1];
}

void ReplyParser::DropNoise(Entry entry, const uint8_t** data, size_t* length) {
    const size_t noise = LeadingNoise(
        s_, entry == Entry::kDvr ? ReplyEntry::kDvr : ReplyEntry::kDirect, *data, *length);
    if (noise == 0) return;
    if (noiseSink_) noiseSink_(*data, noise);
    *data += noise;
    *length -= noise;
}

bool ReplyParser::OnDvrData(const uint8_t* data, uint32_t length) {
    if (data == nullptr) length = 0;
    if (s_.m_ReadingVersion) return DvrVersionData(data, length);
    size_t n = length;
    DropNoise(Entry::kDvr, &data, &n);
    // Noise alone is no delivery: the parser waits on as if nothing had come.
    if (n == 0 && length != 0) return false;
    return ParseDvrData(data, static_cast<uint32_t>(n));
}

bool ReplyParser::OnDirectData(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) return false;
    // The search watch counts every byte as it comes, the version text's among them.
    if (s_.m_ReadingVersion && !s_.m_Searching) return DirectVersionData(data, length);
    directHeld_.clear();
    DropNoise(Entry::kDirect, &data, &length);
    return ParseDirectData(data, length);
}

void ReplyParser::BeginVersionReading() {
    s_.m_ReplyLen = 0;
    directHeld_.clear();
}

bool ReplyParser::DvrVersionData(const uint8_t* data, uint32_t length) {
    // Held as the buffer holds a text that comes in pieces (see ParseDvrData).
    const size_t capacity = s_.m_ReplyBuf.size();
    if (s_.m_ReplyLen > capacity || length > capacity - s_.m_ReplyLen) s_.m_ReplyLen = 0;
    const size_t kept = std::min<size_t>(length, capacity);
    std::copy_n(data, kept, s_.m_ReplyBuf.begin() + s_.m_ReplyLen);
    s_.m_ReplyLen += static_cast<uint32_t>(kept);
    TextSpan text;
    // Not yet whole: no other pass runs, as for a text that has not fully come.
    if (!VersionSettled(s_.m_ReplyBuf.data(), s_.m_ReplyLen, versionWaitEnds_, &text)) return false;
    const bool refresh = TakeVersionText(Entry::kDvr, text);
    return FramePasses(data, length, Entry::kDvr) || refresh;
}

bool ReplyParser::DirectVersionData(const uint8_t* data, size_t length) {
    constexpr size_t kMaxHeld = 1024;
    if (directHeld_.size() + length > kMaxHeld) directHeld_.clear();
    directHeld_.insert(directHeld_.end(), data, data + std::min(length, kMaxHeld));
    bool refresh = false;
    if (TextSpan text;
        VersionSettled(directHeld_.data(), directHeld_.size(), versionWaitEnds_, &text)) {
        refresh = TakeVersionText(Entry::kDirect, text);
    }
    return FramePasses(data, length, Entry::kDirect) || refresh;
}

bool ReplyParser::TakeVersionText(Entry entry, TextSpan text) {
    const uint8_t* held = entry == Entry::kDvr ? s_.m_ReplyBuf.data() : directHeld_.data();
    if (text.at != 0 && noiseSink_) noiseSink_(held, text.at);
    if (entry == Entry::kDirect) {
        const std::vector<uint8_t> bytes(held + text.at, held + text.at + text.length);
        directHeld_.clear();
        return VersionPass(bytes.data(), bytes.size(), Entry::kDirect);
    }
    // The text alone, from the buffer's start, as the version pass reads it.
    std::copy_n(s_.m_ReplyBuf.begin() + static_cast<std::ptrdiff_t>(text.at), text.length,
                s_.m_ReplyBuf.begin());
    s_.m_ReplyLen = static_cast<uint32_t>(text.length);
    return VersionPass(s_.m_ReplyBuf.data(), s_.m_ReplyLen, Entry::kDvr);
}

VersionVerdict ReplyParser::EndVersionWait() {
    if (!s_.m_ReadingVersion) return {};
    const bool direct = !directHeld_.empty();
    const size_t held = std::min<size_t>(s_.m_ReplyLen, s_.m_ReplyBuf.size());
    VersionVerdict verdict = direct ? DecideVersion(directHeld_.data(), directHeld_.size())
                                    : DecideVersion(s_.m_ReplyBuf.data(), held);
    if (verdict.reading == VersionReading::kText) {
        TakeVersionText(direct ? Entry::kDirect : Entry::kDvr, verdict.text);
    }
    // Given up or read: what comes later is no part of this reading.
    s_.m_ReadingVersion = 0;
    BeginVersionReading();
    return verdict;
}

bool ReplyParser::ParseDvrData(const uint8_t* data, uint32_t length) {
    if (data == nullptr) length = 0;
    // m_ReplyBuf only has to hold a version text that arrives in pieces. A delivery that does
    // not fit behind the bytes held drops those first: they are left over from deliveries
    // that no pass consumed. Of a delivery larger than the whole buffer only its first 1024
    // bytes are kept (a version text is read from the start). The frame passes below read
    // the delivery itself, so no acknowledgement in it is lost.
    const size_t capacity = s_.m_ReplyBuf.size();
    if (s_.m_ReplyLen > capacity || length > capacity - s_.m_ReplyLen) s_.m_ReplyLen = 0;
    const size_t kept = std::min<size_t>(length, capacity);
    std::copy_n(data, kept, s_.m_ReplyBuf.begin() + s_.m_ReplyLen);
    s_.m_ReplyLen += static_cast<uint32_t>(kept);

    bool refresh = false;
    if (s_.m_ReadingVersion) {
        if (!VersionPass(s_.m_ReplyBuf.data(), s_.m_ReplyLen, Entry::kDvr)) return false;
        refresh = true;
    }
    return FramePasses(data, length, Entry::kDvr) || refresh;
}

bool ReplyParser::ParseDirectData(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) return false;
    if (s_.m_Searching) SearchWatch(data, length);
    bool refresh = false;
    if (s_.m_ReadingVersion) refresh = VersionPass(data, length, Entry::kDirect);
    return FramePasses(data, length, Entry::kDirect) || refresh;
}

bool ReplyParser::FramePasses(const uint8_t* data, size_t length, Entry entry) {
    bool refresh = false;
    if (s_.m_ReadingModel) {
        ReplyPass(data, length, Pass::kModel);
        s_.m_ReadingModel = 0;
        s_.m_ReadingVersion = 0;
        refresh = true;
    }
    if (s_.m_ReadingInfo) {
        ReplyPass(data, length, Pass::kInfo);
        if (entry == Entry::kDvr) s_.m_ReplyLen = 0;
        s_.m_ReadingInfo = 0;
        refresh = true;
    }
    if (s_.m_Downloading) {
        ReplyPass(data, length, Pass::kDownload);
        if (entry == Entry::kDvr) s_.m_ReplyLen = 0;
    }
    return refresh;
}

bool ReplyParser::VersionPass(const uint8_t* text, size_t length, Entry entry) {
    // Positions beyond the bytes this text has delivered hold nothing: never a '.', never a
    // character. On the DVR entry that includes whatever an earlier text left in the buffer.
    const auto at = [&](size_t p) -> int { return p < length ? text[p] : -1; };

    s_.m_StatusText = "Main - v";
    Form form = Form::kN;
    if (at(1) == kDot && at(3) == kDot) {
        form = Form::kA;
    } else if (at(4) == kDot) {
        form = Form::kB;
    }

    size_t count = length;
    if (entry == Entry::kDvr) {
        // Bytes a text needs before it is read, and then exactly that many are read. A form A
        // text reads positions 0 to 10, so it waits for all eleven.
        size_t needed = 10;
        if (form == Form::kA) {
            needed = 11;
        } else if (form == Form::kB) {
            needed = at(9) > '9' ? 10 : 11;
        }
        if (length < needed) return false;
        count = needed;
    }

    std::string& out = s_.m_StatusText;
    for (size_t p = 0; p < count; ++p) {
        const uint8_t b = text[p];
        switch (form) {
            case Form::kA:
                AppendByte(out, b);
                if (p == 4) out += kLoaderLabel;
                break;
            case Form::kB:
                AppendByte(out, b);
                if (p == 5) out += kLoaderLabel;
                break;
            case Form::kN:
                if (p == 4) {
                    out.push_back('.');
                    AppendByte(out, b);
                } else if (p == 5) {
                    AppendByte(out, b);
                    out += kLoaderLabel;
                } else {
                    AppendByte(out, b);
                }
                break;
        }
        const bool typeSkipped = form == Form::kN && (p == 4 || p == 5);
        if (!typeSkipped) {
            if (const uint8_t type = CameraTypeOf(b); type != 0) s_.m_CameraType = type;
        }
    }

    if (entry == Entry::kDvr) {
        s_.m_PrefixedVersion = (at(0) == 0x0F && at(1) == 0x0F) ? 1 : 0;
        s_.m_ReplyLen = 0;
    }
    s_.m_ReadingVersion = 0;
    return true;
}

void ReplyParser::SearchWatch(const uint8_t* data, size_t length) {
    uint8_t& counter = s_.m_ReplyState;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        if (counter == 0) {
            if (b == '1') counter = 1;
        } else if (counter == 1) {
            if (b == kDot) counter = 2;
        } else if (counter < kSearchWatchEnd) {
            ++counter;
        } else {
            s_.m_ReadingVersion = 0;
            s_.m_Downloading = 0;
            s_.m_ReadingInfo = 0;
            counter = 0;
        }
    }
}

void ReplyParser::ReplyPass(const uint8_t* data, size_t length, Pass pass) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        switch (s_.m_ReplyState) {
            case kExpectSync:
                if (b == kSync) s_.m_ReplyState = kExpectAddress;
                continue;
            case kExpectAddress:
                // A reply from another camera is not read. It is no answer of the addressed
                // camera either, so it leaves the acknowledgement count alone.
                if (b == s_.m_Rs485Id) {
                    s_.m_ReplySum = b;
                    s_.m_ReplyState = kExpectData;
                }
                continue;
            case kExpectData:
                if (pass == Pass::kModel) {
                    s_.m_ModelVariant = b;
                } else if (pass == Pass::kInfo) {
                    s_.m_ReplyData = b;
                } else if (b == kRefuse) {
                    s_.m_AckBlocked = 1;
                }
                s_.m_ReplySum = static_cast<uint8_t>(s_.m_ReplySum + b);
                s_.m_ReplyState = kExpectChecksum;
                continue;
            case kExpectChecksum:
                if (b == s_.m_ReplySum) {
                    if (pass == Pass::kModel) {
                        TakeModelReply();
                    } else if (!s_.m_AckBlocked) {
                        if (pass == Pass::kInfo) {
                            TakeInfoReply(s_.m_ReplyData);
                        } else {
                            s_.m_AckState.fetch_add(16);
                            s_.m_WorkerWake.Wake();
                        }
                    }
                } else if (pass == Pass::kModel) {
                    s_.m_ModelVariant = 255;
                }
                break;
            default:
                // Only the search watch leaves the counter above 3.
                if (pass == Pass::kModel) {
                    s_.m_ReadingVersion = 0;
                    s_.m_Downloading = 0;
                    s_.m_ReadingInfo = 0;
                    s_.m_ReadingModel = 0;
                }
                break;
        }
        s_.m_ReplySum = 0;
        s_.m_ReplyState = kExpectSync;
    }
}

void ReplyParser::TakeModelReply() {
    const uint8_t code = s_.m_ModelVariant;
    if (code > 9) {
        s_.m_ModelVariant = 255;
        return;
    }
    if (const char* name = ModelName(s_.m_CameraType, code)) s_.m_ModelText = name;
}

void ReplyParser::TakeInfoReply(uint8_t d) {
    std::string& out = s_.m_InfoText;
    if (s_.m_InfoToggle == 0) {
        s_.m_InfoToggle = 1;
        AppendDecimal(out, d);
        out.push_back('.');
    } else {
        s_.m_InfoToggle = 0;
        AppendDecimal(out, d >> 4);
        out.push_back('.');
        AppendDecimal(out, d & 0x0F);
    }
}

}  // namespace kes
