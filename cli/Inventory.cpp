/*
 * Turns a TOML inventory into a list of targets by layering: a copy of base takes the [defaults]
 * table, and a copy of that takes each [[dvr]] table. Both tables go through Apply, which looks
 * every key up in one map of setters; a setter checks the value, stores it in the target and
 * returns an error text, empty when all is well. Apply adds file, line and key to that text, and
 * the first fault ends the reading.
 */
#include "cli/Inventory.h"

#include <toml++/toml.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

namespace kes::cli {
namespace {

using Setter = std::function<std::string(const toml::node&, DvrTarget&)>;

// An error text, or empty when the value was taken.
std::string TakeText(const toml::node& node, std::string* out) {
    // The exact type is required, without conversion: port = 1 is refused here and not read as the
    // text "1".
    const auto v = node.value_exact<std::string>();
    if (!v || v->empty()) return "must be a text that is not empty";
    *out = *v;
    return {};
}

std::string TakeNumber(const toml::node& node, int lo, int hi, int* out) {
    const auto v = node.value_exact<int64_t>();
    if (!v || *v < lo || *v > hi)
        return "must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    *out = static_cast<int>(*v);
    return {};
}

std::string TakeIds(const toml::node& node, std::vector<int>* ids) {
    const toml::array* list = node.as_array();
    if (!list || list->empty()) return "must be a list of RS485 IDs 1 to 255, such as [1, 2]";
    // Collected aside, so a bad entry leaves the inherited list untouched. A good list replaces
    // the inherited one and is not appended to it.
    std::vector<int> taken;
    for (const auto& item : *list) {
        int id = 0;
        if (!TakeNumber(item, 1, 255, &id).empty())
            return "must be a list of RS485 IDs 1 to 255, such as [1, 2]";
        taken.push_back(id);
    }
    *ids = taken;
    return {};
}

// The keys a DVR (or [defaults]) may have. `folder`: where relative password files are.
std::map<std::string, Setter, std::less<>> Keys(const std::filesystem::path& folder) {
    return {
        {"name", [](const toml::node& n, DvrTarget& t) { return TakeText(n, &t.name); }},
        {"address", [](const toml::node& n, DvrTarget& t) { return TakeText(n, &t.address); }},
        {"user", [](const toml::node& n, DvrTarget& t) { return TakeText(n, &t.connect.user); }},
        {"password_file",
         [folder](const toml::node& n, DvrTarget& t) {
             std::string path;
             if (auto e = TakeText(n, &path); !e.empty()) return e;
             // An absolute path replaces the folder; a relative one is joined to it and tidied as
             // text, without looking at the disk. For sites/fleet.toml, "../pw/a.txt" becomes
             // "pw/a.txt".
             t.passwordFile = (folder / path).lexically_normal().string();
             return std::string();
         }},
        {"port",
         [](const toml::node& n, DvrTarget& t) {
             std::string port;
             if (auto e = TakeText(n, &port); !e.empty()) return e;
             if (port != "COM1" && port != "COM2" && port != "COM3" && port != "CoC")
                 return std::string("must be COM1, COM2, COM3 or CoC");
             t.connect.dvrPort = port;
             return std::string();
         }},
        {"channel", [](const toml::node& n,
                       DvrTarget& t) { return TakeNumber(n, 1, 16, &t.connect.channel); }},
        {"ids",
         [](const toml::node& n, DvrTarget& t) {
             if (auto e = TakeIds(n, &t.connect.ids); !e.empty()) return e;
             // Also set by ids in [defaults], and then inherited by every DVR copied from them.
             t.idsGiven = true;
             return std::string();
         }},
        {"rev",
         [](const toml::node& n, DvrTarget& t) {
             // Replaces the range text of TakeNumber, which would read "from 1 to 2".
             if (auto e = TakeNumber(n, 1, 2, &t.connect.rev); !e.empty())
                 return std::string("must be 1 or 2");
             return std::string();
         }},
        {"fingerprint",
         [](const toml::node& n, DvrTarget& t) { return TakeText(n, &t.keys.fingerprint); }},
    };
}

std::string Line(const std::string& file, const toml::node& node) {
    return file + ":" + std::to_string(node.source().begin.line);
}

// Applies every key of table to target; an error names the file, line and key.
bool Apply(const toml::table& table, const std::string& what, const std::string& file,
           const std::map<std::string, Setter, std::less<>>& keys, DvrTarget& target,
           std::string* error) {
    // The table iterates in key order, not file order, so of two faults the alphabetically first
    // is reported. The order does not matter to the result, as each setter writes fields of its
    // own. On failure, target keeps the values already applied.
    for (auto&& [key, node] : table) {
        const auto setter = keys.find(key.str());
        if (setter == keys.end()) {
            *error = Line(file, node) + ": unknown key '" + std::string(key.str()) + "' in " +
                     what +
                     "; the keys are name, address, user, password_file, port, channel, "
                     "ids, rev and fingerprint";
            return false;
        }
        // The setter's text completes a sentence, as in "fleet.toml:7: channel must be a whole
        // number from 1 to 16".
        if (auto problem = setter->second(node, target); !problem.empty()) {
            *error = Line(file, node) + ": " + std::string(key.str()) + " " + problem;
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadInventory(const std::string& file, const DvrTarget& base, std::vector<DvrTarget>* dvrs,
                   std::string* error) {
    toml::table root;
    try {
        root = toml::parse_file(file);
    } catch (const toml::parse_error& e) {
        *error = file + ":" + std::to_string(e.source().begin.line) + ": " +
                 std::string(e.description());
        return false;
    }
    const auto keys = Keys(std::filesystem::path(file).parent_path());
    // Checked before anything is applied, so a misspelt [default], or a key written above the
    // first section, is reported and not silently ignored.
    for (auto&& [key, node] : root) {
        if (key.str() != "defaults" && key.str() != "dvr") {
            *error = Line(file, node) + ": unknown section '" + std::string(key.str()) +
                     "'; an inventory has [defaults] and [[dvr]] entries";
            return false;
        }
    }
    DvrTarget defaults = base;
    if (const toml::node* node = root.get("defaults")) {
        const toml::table* table = node->as_table();
        if (!table) {
            *error = Line(file, *node) + ": defaults must be a table, [defaults]";
            return false;
        }
        if (!Apply(*table, "[defaults]", file, keys, defaults, error)) return false;
        // A name or address in [defaults] passes Apply but is dropped here, as it can belong to
        // one DVR only; an entry without an address then still fails the check below.
        defaults.name.clear();
        defaults.address.clear();
    }
    const toml::array* list = root["dvr"].as_array();
    // A single [dvr] table is not an array and gets the same message as none at all.
    if (!list || list->empty()) {
        *error = file + ": names no DVR; add a [[dvr]] entry with its address";
        return false;
    }
    std::set<std::string> names;
    // Faults found before this point leave the caller's list as it was; later ones leave the
    // entries read so far.
    dvrs->clear();
    for (const auto& node : *list) {
        const toml::table* table = node.as_table();
        if (!table) {
            *error = Line(file, node) + ": each DVR is a [[dvr]] table";
            return false;
        }
        DvrTarget target = defaults;
        if (!Apply(*table, "[[dvr]]", file, keys, target, error)) return false;
        if (target.address.empty()) {
            *error = Line(file, node) + ": this [[dvr]] has no address (HOST or HOST:PORT)";
            return false;
        }
        if (target.name.empty()) target.name = target.address;
        // The address standing in for a missing name counts too: two unnamed entries with the same
        // address are refused, and giving each a name lets them pass.
        if (!names.insert(target.name).second) {
            *error = Line(file, node) + ": a second DVR named '" + target.name +
                     "'; give each a name of its own";
            return false;
        }
        dvrs->push_back(target);
    }
    return true;
}

}  // namespace kes::cli
