// Checks a JSON document against the JSON Schema keywords that kestrune-cli's report schema
// uses (type, const, enum, required, properties, additionalProperties, items, minimum,
// maximum); any other keyword is a fault of the check, so that the schema cannot quietly grow
// beyond what is checked.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kes::e2e {

inline bool JsonTypeIs(const nlohmann::json& v, const std::string& type) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "integer") return v.is_number_integer();
    if (type == "number") return v.is_number();
    if (type == "boolean") return v.is_boolean();
    if (type == "null") return v.is_null();
    return false;
}

// Empty when v fits schema; else what is wrong, with its place ("/cameras/0/id: ...").
inline std::string SchemaProblem(const nlohmann::json& schema, const nlohmann::json& v,
                                 const std::string& at = "") {
    for (const auto& [key, rule] : schema.items()) {
        if (key == "$schema" || key == "$id" || key == "title" || key == "description") continue;
        if (key == "type") {
            bool ok = false;
            if (rule.is_string()) ok = JsonTypeIs(v, rule);
            for (const auto& t : rule.is_array() ? rule : nlohmann::json::array())
                ok = ok || JsonTypeIs(v, t);
            if (!ok) return at + ": not of type " + rule.dump();
        } else if (key == "const") {
            if (v != rule) return at + ": not " + rule.dump();
        } else if (key == "enum") {
            if (std::find(rule.begin(), rule.end(), v) == rule.end())
                return at + ": " + v.dump() + " not in " + rule.dump();
        } else if (key == "minimum" || key == "maximum") {
            if (!v.is_number()) continue;  // the keyword applies to numbers only
            if (key == "minimum" ? v < rule : v > rule) return at + ": out of range";
        } else if (key == "required") {
            for (const auto& name : rule)
                if (!v.is_object() || !v.contains(name)) return at + ": lacks " + name.dump();
        } else if (key == "properties") {
            if (!v.is_object()) continue;
            for (const auto& [name, sub] : rule.items()) {
                if (!v.contains(name)) continue;
                if (auto p = SchemaProblem(sub, v[name], at + "/" + name); !p.empty()) return p;
            }
        } else if (key == "additionalProperties") {
            if (!v.is_object() || rule != false) continue;
            for (const auto& [name, item] : v.items())
                if (!schema["properties"].contains(name)) return at + ": unexpected " + name;
        } else if (key == "items") {
            if (!v.is_array()) continue;
            for (size_t i = 0; i < v.size(); ++i) {
                if (auto p = SchemaProblem(rule, v[i], at + "/" + std::to_string(i)); !p.empty())
                    return p;
            }
        } else {
            return "the check does not know the keyword " + key;
        }
    }
    return {};
}

}  // namespace kes::e2e
