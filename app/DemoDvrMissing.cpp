// The demo DVR where this build has no DVR daemon to run in-process (the Windows build, until
// the daemon's core is part of it): --demo says so and the program ends.
#include "app/DemoDvr.h"

namespace kes {

struct DemoDvr::Impl {};

std::unique_ptr<DemoDvr> DemoDvr::Start(const std::string& /*password*/, std::string* error) {
    if (error) {
        *error =
            "the simulated DVR is not part of this build yet. Connect to a DVR (or a "
            "kestrune-dvrd) on the network instead.";
    }
    return nullptr;
}

DemoDvr::~DemoDvr() = default;

std::string DemoDvr::Describe() const { return {}; }

}  // namespace kes
