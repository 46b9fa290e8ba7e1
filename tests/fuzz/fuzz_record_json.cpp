// The record's JSON as a peer may send it: a DVR's answer to a record query (read by the
// client) and a client's query (read by the DVR). Reading ends in rows or a refusal, never a
// crash; rows taken write back to a text that reads as the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "record/RecordJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<kes::record::UpgradeRow> upgrades;
    if (kes::record::ParseUpgradesJson(text, &upgrades)) {
        std::vector<kes::record::UpgradeRow> again;
        if (!kes::record::ParseUpgradesJson(kes::record::UpgradesJson(upgrades), &again) ||
            again.size() != upgrades.size())
            std::abort();
    }
    std::vector<kes::record::CameraRow> cameras;
    if (kes::record::ParseCamerasJson(text, &cameras)) {
        std::vector<kes::record::CameraRow> again;
        if (!kes::record::ParseCamerasJson(kes::record::CamerasJson(cameras), &again) ||
            again.size() != cameras.size())
            std::abort();
    }
    kes::record::RecordQuery query;
    if (kes::record::ParseQueryJson(text, &query)) {
        kes::record::RecordQuery again;
        if (!kes::record::ParseQueryJson(kes::record::QueryJson(query), &again)) std::abort();
    }
    kes::record::RecordErrorText(text);
    return 0;
}
