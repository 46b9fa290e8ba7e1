// What a camera session tells the technician's record: each camera's reading and each
// upgrade, with the place it was made at. Queued to the record's writer (record/Recorder.h):
// nothing here waits for the disk, and a record that cannot be written is a warning.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/BusLink.h"
#include "record/BlockCountingLink.h"
#include "record/Recorder.h"

namespace kes::cli {

struct CameraOutcome;
struct UpgradeOptions;

class SessionRecord {
  public:
    // recorder: null keeps nothing. where: the DVR and port (or the local port); who: the
    // technician. dvrKey, when given, tells the DVR's key fingerprint once the link is up (a
    // key met for the first time is known only then).
    void Attach(record::Recorder* recorder, record::CameraPlace where, std::string who,
                std::function<std::string()> dvrKey = {});
    bool On() const { return recorder_ != nullptr; }
    // The coax channel that the next readings and upgrades are made on (0: a serial port).
    void SetChannel(int channel) { where_.channel = channel; }

    // A camera that gave its version text (the outcome's versionBefore).
    void Read(const CameraOutcome& outcome, uint8_t modelVariant);
    // The upgrade's row, written before its first block; returns the link the download is to
    // send through (counting its blocks into the row).
    BusLink& Begin(BusLink& link, const CameraOutcome& outcome, const UpgradeOptions& upgrade,
                   int rev, uint32_t blocks);
    // Its end, with the outcome's result, message and exit code; nothing when none was begun.
    void End(const CameraOutcome& outcome);

  private:
    record::CameraPlace Place(const CameraOutcome& outcome);

    record::Recorder* recorder_ = nullptr;
    std::function<std::string()> dvrKey_;
    record::CameraPlace where_;
    std::string who_;
    std::unique_ptr<record::BlockCountingLink> counting_;
    record::Recorder::Ticket ticket_ = 0;
    uint32_t blocks_ = 0;
};

// How the record names this computer's own ports, in the DVR's place.
inline constexpr char kLocalDvrName[] = "local";

// The person at the keyboard, for the record's "who".
std::string LocalUserName();

}  // namespace kes::cli
