// The reply parser: turns the bytes that come back from the camera bus into results in the
// session state (version text and camera type, model name, hardware info, download
// acknowledgements). It sends nothing and shows nothing itself; the dialog shows the texts
// when an entry asks for a refresh. Each entry first hands its bytes to the guard
// (camera/ReplyGuard.h), which takes off line noise that cannot begin an awaited answer. A
// version text is read only once the bytes held make it whole by its form
// (camera/VersionForm.h); what stands around it is noise.
//
// Threads: UI thread only. Both entries run on the thread that owns the session's texts; the
// download worker only reads the atomic m_AckState that the parser moves, and is woken through
// the session's m_WorkerWake when it moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "camera/VersionForm.h"
#include "core/SessionState.h"

namespace kes {

class ReplyParser {
  public:
    explicit ReplyParser(SessionState& state) : s_(state) {}

    // Entry of the DVR link (the DataReceived event): the bytes are collected in m_ReplyBuf
    // until a version text is complete. Returns true when the controls must be refreshed
    // (data exchange from the session to the controls).
    bool OnDvrData(const uint8_t* data, uint32_t length);

    // Entry of the direct serial link: one delivery of the bytes drained from the local
    // port's receive ring, read at once. Returns true when the controls must be refreshed.
    bool OnDirectData(const uint8_t* data, size_t length);

    // A version reading starts: nothing held from before is part of its text.
    void BeginVersionReading();
    // Whether the version reading under way holds bytes (its answer may have begun).
    bool VersionBegun() const { return s_.m_ReplyLen != 0 || !directHeld_.empty(); }
    // The caller ends each version reading's wait itself (EndVersionWait): a text without a
    // type letter is then read only at the wait's end, as a later byte could still make
    // another reading of it. Without, a whole text alone is read as soon as it has come.
    void SetVersionWaitEnds(bool on) { versionWaitEnds_ = on; }
    // The wait of a version reading still under way is over: decides over every byte it held.
    // With one reading the text is read as it would have been at once (the session's texts
    // and type); in any case the reading ends.
    VersionVerdict EndVersionWait();

    // Told of the bytes the guard took off as noise (a trace shows them); on the entry's thread.
    void SetNoiseSink(std::function<void(const uint8_t*, size_t)> sink) {
        noiseSink_ = std::move(sink);
    }

  private:
    enum class Entry { kDvr, kDirect };

    // A version reading's bytes, held until they make a whole text.
    bool DvrVersionData(const uint8_t* data, uint32_t length);
    bool DirectVersionData(const uint8_t* data, size_t length);
    // Reads the text that stands at `text` among the held bytes; the bytes before it are noise.
    bool TakeVersionText(Entry entry, TextSpan text);

    // The entries behind the guard.
    bool ParseDvrData(const uint8_t* data, uint32_t length);
    bool ParseDirectData(const uint8_t* data, size_t length);
    // The bytes the guard lets through: *data and *length advanced past the leading noise.
    void DropNoise(Entry entry, const uint8_t** data, size_t* length);
    enum class Pass { kModel, kInfo, kDownload };

    // Returns false while a DVR version text is still incomplete.
    bool VersionPass(const uint8_t* text, size_t length, Entry entry);
    void SearchWatch(const uint8_t* data, size_t length);
    void ReplyPass(const uint8_t* data, size_t length, Pass pass);
    void TakeModelReply();
    void TakeInfoReply(uint8_t d);
    // The passes that read reply frames, in their order. Returns true when one asks for a
    // refresh.
    bool FramePasses(const uint8_t* data, size_t length, Entry entry);

    SessionState& s_;
    bool versionWaitEnds_ = false;
    // The direct entry's bytes of a version reading (the DVR entry holds them in m_ReplyBuf).
    std::vector<uint8_t> directHeld_;
    std::function<void(const uint8_t*, size_t)> noiseSink_;
};

// Name of a model variant for a camera type, or nullptr where the type has none.
const char* ModelName(uint8_t cameraType, uint8_t modelVariant);

}  // namespace kes
