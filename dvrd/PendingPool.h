// Connections that have not logged in yet, by source, and which one goes when a new one comes:
// a source at its own limit gives up its oldest; when the whole pool is full, the first to go
// is one of a suspect source (it has failed, left a login half done or been refused lately),
// then one of the source that holds the most, then the oldest. The newcomer is never the one to go,
// so a flood, half-done logins included, pushes out its own kind and never the place of a user
// logging in from another address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace kes::dvrd {

class PendingPool {
  public:
    struct Limits {
        size_t total = 64;
        size_t perSource = 16;
    };
    using Suspect = std::function<bool(const std::string& source)>;

    explicit PendingPool(Limits limits) : limits_(limits) {}

    // The connection to close so that one more from `source` fits; nullopt when it fits now.
    std::optional<uint64_t> Victim(const std::string& source, const Suspect& suspect) const;
    // Ids grow with the order of arrival.
    void Add(uint64_t id, const std::string& source);
    // It logged in or went. Unknown ids are ignored.
    void Remove(uint64_t id);

    size_t Size() const { return entries_.size(); }
    size_t Held(const std::string& source) const;

  private:
    Limits limits_;
    std::map<uint64_t, std::string> entries_;  // sources by id, oldest first
    std::unordered_map<std::string, size_t> held_;
};

}  // namespace kes::dvrd
