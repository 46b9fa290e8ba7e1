/*
 * Turns the record's rows and queries into JSON text and reads that text back. The writers put a
 * row's place members and its own members into one flat object, and the readers look for the same
 * keys, so a key or a range changed on one side must be changed on the other. Reading goes from
 * ParseRows through a per-row reader to the typed reads below, which report a bad value by
 * returning false. Parsed rows gather in a local list and reach the caller's vector only once the
 * last has passed.
 */
#include "record/RecordJson.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "record/Schema.h"

namespace kes::record {
namespace {

using nlohmann::json;

std::string Dump(const json& value) {
    // Indent -1 gives one line. With replace, bytes that are not valid UTF-8 come out as U+FFFD;
    // the default handler would throw on them.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// 0 stands for a time not set and is written as an empty string, which TimeOf turns back into 0.
std::string Time(int64_t ms) { return ms == 0 ? std::string() : UtcText(ms); }

json PlaceJson(const CameraPlace& p) {
    return {{"dvr", p.dvrName},
            {"fingerprint", p.dvrFingerprint},
            {"port", p.port},
            {"channel", p.channel},
            {"id", p.rs485Id}};
}

json CameraJson(const CameraRow& c) {
    json value = PlaceJson(c.place);
    value["version"] = c.versionText;
    value["type"] = c.cameraType;
    value["model"] = c.model;
    value["seen"] = Time(c.seenMs);
    value["who"] = c.who;
    value["via"] = c.via;
    return value;
}

json ReadingJson(const Reading& r) {
    json value = PlaceJson(r.place);
    value["version"] = r.versionText;
    value["type"] = r.cameraType;
    value["model"] = r.model;
    value["at"] = Time(r.atMs);
    value["who"] = r.who;
    value["via"] = r.via;
    return value;
}

json UpgradeJson(const UpgradeRow& u) {
    json value = PlaceJson(u.place);
    value["image"] = {{"name", u.imageName}, {"sha256", u.imageSha256}, {"size", u.imageSize}};
    value["revision"] = u.revision;
    value["loader"] = u.loader;
    value["who"] = u.who;
    value["via"] = u.via;
    value["started"] = Time(u.startMs);
    value["progressAt"] = Time(u.progressMs);
    value["ended"] = Time(u.endMs);
    value["block"] = u.block;
    value["blocks"] = u.blocks;
    value["state"] = u.state;
    // Null keeps "no result yet" apart from false; exitCode does the same, so an unset code is not
    // taken for 0.
    value["ok"] = u.ok ? json(*u.ok) : json(nullptr);
    value["outcome"] = u.outcome;
    value["exitCode"] = u.exitCode ? json(*u.exitCode) : json(nullptr);
    return value;
}

// Typed reads that refuse a member of the wrong kind (json's own get would convert or throw).
bool Text(const json& o, const char* key, std::string* out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
}

// Takes integers only: 5 passes, 5.0 and "5" are refused. Both bounds are inclusive, and out is
// written only on success. Where T is not int, callers name it, as literal bounds such as 0 would
// deduce int and clash with the type of out.
template <typename T>
bool Number(const json& o, const char* key, T lowest, T highest, T* out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return false;
    const auto fits = [&](auto v) {
        // These compare by value across signedness: -1 against an unsigned lowest of 0 is less and
        // refused, where a plain < would first convert -1 to a huge number.
        if (std::cmp_less(v, lowest) || std::cmp_greater(v, highest)) return false;
        *out = static_cast<T>(v);
        return true;
    };
    // The parser keeps non-negative integers as unsigned, so a size above INT64_MAX must be read
    // as uint64_t to keep its value.
    return it->is_number_unsigned() ? fits(it->get<uint64_t>()) : fits(it->get<int64_t>());
}

bool TimeOf(const json& o, const char* key, int64_t* ms) {
    std::string text;
    if (!Text(o, key, &text)) return false;
    if (text.empty()) {
        *ms = 0;
        return true;
    }
    *ms = ParseUtcMs(text);
    // A negative result is refused, so a row that passes holds 0 or a later time.
    return *ms >= 0;
}

bool PlaceOf(const json& o, CameraPlace* p) {
    return o.is_object() && Text(o, "dvr", &p->dvrName) &&
           Text(o, "fingerprint", &p->dvrFingerprint) && Text(o, "port", &p->port) &&
           Number(o, "channel", 0, 16, &p->channel) && Number(o, "id", 0, 255, &p->rs485Id);
}

bool CameraOf(const json& o, CameraRow* c) {
    return PlaceOf(o, &c->place) && Text(o, "version", &c->versionText) &&
           Text(o, "type", &c->cameraType) && Text(o, "model", &c->model) &&
           TimeOf(o, "seen", &c->seenMs) && Text(o, "who", &c->who) && Text(o, "via", &c->via);
}

bool UpgradeOf(const json& o, UpgradeRow* u) {
    if (!PlaceOf(o, &u->place)) return false;
    const auto image = o.find("image");
    if (image == o.end() || !image->is_object() || !Text(*image, "name", &u->imageName) ||
        !Text(*image, "sha256", &u->imageSha256) ||
        !Number<uint64_t>(*image, "size", 0, UINT64_MAX, &u->imageSize))
        return false;
    const auto loader = o.find("loader");
    if (loader == o.end() || !loader->is_boolean()) return false;
    u->loader = loader->get<bool>();
    if (!Text(o, "revision", &u->revision) || !Text(o, "who", &u->who) ||
        !Text(o, "via", &u->via) || !TimeOf(o, "started", &u->startMs) ||
        !TimeOf(o, "progressAt", &u->progressMs) || !TimeOf(o, "ended", &u->endMs) ||
        !Number<uint32_t>(o, "block", 0, UINT32_MAX, &u->block) ||
        !Number<uint32_t>(o, "blocks", 0, UINT32_MAX, &u->blocks) || !Text(o, "state", &u->state) ||
        !Text(o, "outcome", &u->outcome))
        return false;
    const auto ok = o.find("ok");
    if (ok == o.end() || !(ok->is_null() || ok->is_boolean())) return false;
    // Null leaves the optional untouched, so u must come in with it unset; ParseRows gives a new
    // Row for each item.
    if (ok->is_boolean()) u->ok = ok->get<bool>();
    const auto code = o.find("exitCode");
    // A missing exitCode is refused, while null is accepted as unset.
    if (code == o.end()) return false;
    if (!code->is_null()) {
        int value = 0;
        if (!Number(o, "exitCode", -1000000, 1000000, &value)) return false;
        u->exitCode = value;
    }
    return true;
}

// Reads the array under key with the row reader of. Other members of the document are ignored, and
// an empty array succeeds with nothing added.
template <typename Row, typename Of>
bool ParseRows(const std::string& text, const char* key, Of of, std::vector<Row>* rows) {
    // With exceptions off, malformed text gives a discarded value, which the next line refuses.
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto list = doc.find(key);
    if (list == doc.end() || !list->is_array()) return false;
    std::vector<Row> parsed;
    for (const json& item : *list) {
        Row row;
        if (!of(item, &row)) return false;
        parsed.push_back(std::move(row));
    }
    // Appends, so rows already in the vector stay.
    rows->insert(rows->end(), parsed.begin(), parsed.end());
    return true;
}

}  // namespace

std::string CamerasJson(const std::vector<CameraRow>& rows) {
    json list = json::array();
    for (const auto& c : rows) list.push_back(CameraJson(c));
    return Dump({{"cameras", list}});
}

std::string UpgradesJson(const std::vector<UpgradeRow>& rows) {
    json list = json::array();
    for (const auto& u : rows) list.push_back(UpgradeJson(u));
    return Dump({{"upgrades", list}});
}

std::string ExportJson(const std::string& source, const std::vector<CameraRow>& cameras,
                       const std::vector<Reading>& readings,
                       const std::vector<UpgradeRow>& upgrades, int64_t nowMs) {
    json doc{{"kestruneRecord", kExportVersion}, {"source", source}, {"exported", UtcText(nowMs)}};
    // Set before the loop so that an empty list is written as [] and not left out.
    doc["cameras"] = json::array();
    for (const auto& c : cameras) doc["cameras"].push_back(CameraJson(c));
    doc["readings"] = json::array();
    for (const auto& r : readings) doc["readings"].push_back(ReadingJson(r));
    doc["upgrades"] = json::array();
    for (const auto& u : upgrades) doc["upgrades"].push_back(UpgradeJson(u));
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

bool ParseCamerasJson(const std::string& text, std::vector<CameraRow>* rows) {
    return ParseRows<CameraRow>(text, "cameras", CameraOf, rows);
}

bool ParseUpgradesJson(const std::string& text, std::vector<UpgradeRow>* rows) {
    return ParseRows<UpgradeRow>(text, "upgrades", UpgradeOf, rows);
}

// Also empty when the error text itself is empty, so a caller can't tell that from no refusal.
std::string RecordErrorText(const std::string& text) {
    const json doc = json::parse(text, nullptr, false);
    std::string error;
    if (doc.is_discarded() || !doc.is_object() || !Text(doc, "error", &error)) return {};
    return error;
}

// One "dvr" serves both filters: for "cameras" with cameras.dvr "A" and upgrades.dvr "B", "A" is
// sent, and ParseQueryJson puts "A" in both. All six members are written whatever is asked,
// because the reader refuses a query that lacks one.
std::string QueryJson(const RecordQuery& q) {
    return Dump({{"what", q.what},
                 {"versionNot", q.cameras.versionNot},
                 {"dvr", q.what == "cameras" ? q.cameras.dvr : q.upgrades.dvr},
                 {"port", q.upgrades.port},
                 {"id", q.upgrades.rs485Id},
                 {"limit", q.upgrades.limit}});
}

// Fills q member by member as the checks pass, so use q only after true.
bool ParseQueryJson(const std::string& text, RecordQuery* q) {
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    std::string dvr;
    if (!Text(doc, "what", &q->what) || (q->what != "cameras" && q->what != "upgrades") ||
        !Text(doc, "versionNot", &q->cameras.versionNot) || !Text(doc, "dvr", &dvr) ||
        !Text(doc, "port", &q->upgrades.port) || !Number(doc, "id", 0, 255, &q->upgrades.rs485Id) ||
        !Number<size_t>(doc, "limit", 0, 100000, &q->upgrades.limit))
        return false;
    q->cameras.dvr = dvr;
    q->upgrades.dvr = dvr;
    return true;
}

}  // namespace kes::record
