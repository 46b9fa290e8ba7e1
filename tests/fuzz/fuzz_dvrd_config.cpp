// The daemon's configuration file as anyone may write it, and adduser's edit of it: parsing
// ends in a configuration or a reason, never a crash; an edited valid file stays valid, keeps
// every other user and holds the new entry.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "dvr/Scram.h"
#include "dvrd/DvrConfig.h"

namespace {

std::map<std::string, std::string> Users(const kes::dvrd::DvrConfig& config) {
    std::map<std::string, std::string> users;
    for (const auto& u : config.users) users[u.name] = kes::scram::FormatVerifier(u.verifier);
    return users;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the user to add: plain, one that needs quotes, one that may exist.
    static const char* const kNames[] = {"fuzz", "a b\"c\\\\", "admin", "x.y", "ü"};
    const std::string user = kNames[data[0] % 5];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string error;
    const auto before = kes::dvrd::ParseConfig(text, "fuzz.toml", &error);
    if (!before && error.empty()) __builtin_trap();  // a refusal always says why

    static const std::string verifier =
        kes::scram::FormatVerifier(*kes::scram::MakeVerifier("pencil", kes::scram::kMinIterations));
    const std::string original = text;
    if (!kes::dvrd::SetUserInConfigText(text, user, verifier, &error)) {
        if (text != original || error.empty()) __builtin_trap();  // refused: nothing changed
        return 0;
    }
    if (!before) return 0;  // the edit keeps TOML valid, not the daemon's rules it broke
    const auto after = kes::dvrd::ParseConfig(text, "fuzz.toml", &error);
    if (!after) __builtin_trap();
    auto expected = Users(*before);
    expected[user] = verifier;
    if (Users(*after) != expected) __builtin_trap();
    return 0;
}
