// How kestrune-cli decides on a DVR's key: a fingerprint given with --dvr-fingerprint, else the
// user's known-DVRs file; a key met for the first time is asked about on the terminal, taken
// with --accept-new-dvr-key, and refused otherwise (a script has nobody to ask).
#pragma once

#include <cstdio>
#include <string>

#include "dvr/KnownDvrs.h"

namespace kes::cli {

struct KeyOptions {
    std::string fingerprint;  // --dvr-fingerprint, as given
    bool acceptNew = false;   // --accept-new-dvr-key
};

// The trust for the control. `terminal`: whether a person can be asked (standard input is a
// terminal). Refusals and questions are written to `err`.
DvrKeyTrust MakeCliKeyTrust(const KeyOptions& options, bool terminal, std::FILE* err);

}  // namespace kes::cli
