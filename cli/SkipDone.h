// upgrade --skip-done: a camera whose record shows this image put on it, and whose version reads
// as it did after that upgrade, is left as it is, so that running the same upgrade again (a
// playbook's second run) changes nothing.
#pragma once

#include <string>

#include "cli/CameraSession.h"
#include "record/Recorder.h"

namespace kes::cli {

class SkipDoneWatch final : public CameraWatch {
  public:
    // dvrKey, port, channel: the bus's place in the record; sha256: the image's.
    SkipDoneWatch(record::Recorder& recorder, std::string dvrKey, std::string port, int channel,
                  std::string sha256);
    bool Begin(int) override { return true; }
    bool Send(CameraOutcome& outcome) override;
    void End(const CameraOutcome&) override {}

  private:
    record::Recorder& recorder_;
    std::string dvrKey_;
    std::string port_;
    int channel_;
    std::string sha256_;
};

// The version a camera read as right after its last whole upgrade with this image; empty when
// the record shows none.
std::string VersionAfterUpgrade(record::RecordStore& store, const record::CameraPlace& place,
                                const std::string& sha256);

}  // namespace kes::cli
