// A camera described in one line, as the simulator's command line and the daemon's
// configuration take it: "id=1,type=B,form=A,version=1.2.3,loader=1.0.4".
#pragma once

#include <string>

#include "camsim/CameraBus.h"

namespace kes::camsim {

// Keys: id (1..255), type (B, M, D, S or none), form (A, B, N), version, loader (default to
// texts that fit the form and letter), model, hw, lens (bytes answered to 90 60, 90 40, 90 50;
// decimal or 0x..), silent and strict (alone, or =yes/=no), expect (model code as four hex digits,
// e.g. 1100), maxlen (longest image length taken), reply-delay (how late every answer comes:
// ms, fixed "90" or a range "20..95", or such turns in order "85/1900"), version-delay,
// ack-delay and service-delay (the same for one kind of answer), address-delay and
// trailer-delay (ms by which those answers come late). False with a reason in *error.
bool ParseCameraDescription(const std::string& description, CameraConfig* config,
                            std::string* error);

// The line the cameras hang on, described in one line as --line and a simulated port's `line`
// take it: "echo,noise=3,collide-at=20,drop-after=3000" (keys in any order, all optional; an
// empty text is a clean bus). False with a reason in *error.
bool ParseLineDescription(const std::string& description, LineConditions* line, std::string* error);

}  // namespace kes::camsim
