// The daemon's record as the console uses it: where its upgrades and readings are written,
// how this DVR is named there, and the upgrades it held when the daemon started, so that a
// port shows its last upgrade (and a camera cut short) after a restart too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/RecordStore.h"
#include "record/Recorder.h"

namespace kes::dvrd::web {

struct ConsoleRecord {
    record::Recorder* recorder = nullptr;  // null: none kept
    std::string fingerprint;               // the daemon's key: this DVR in the record
    // The latest upgrades of each port when the daemon started, oldest first (the console
    // shows its own).
    std::vector<record::UpgradeRow> past;
};

// What a camera left inside its download needs.
inline constexpr char kCutShortAdvice[] =
    "The camera stays in its loader, and answers no scan, until it gets a whole image: run the "
    "upgrade again with the same image.";

// How many past upgrades of a port the console keeps to show.
constexpr size_t kPortHistory = 20;

}  // namespace kes::dvrd::web
