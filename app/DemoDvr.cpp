#include "app/DemoDvr.h"

namespace kes {

struct DemoDvr::Impl {};

std::unique_ptr<DemoDvr> DemoDvr::Start(const std::string&, std::string* error) {
    if (error) *error = "the demo DVR is not available in this build";
    return nullptr;
}

DemoDvr::~DemoDvr() = default;

std::string DemoDvr::Describe() const { return {}; }

}  // namespace kes
