// Credentials of technicians' devices (the "device cookie" against guessing): after a good
// login the device gets a credential of its own, bound to the user, which it presents at its
// next logins. The throttle looks at a login with a valid one apart from its address and from
// the budget over all addresses, each device with delays of its own.
//
// A credential is "kd1.<nonce>.<tag>": 16 random bytes and an HMAC-SHA-256 over the user and
// the nonce, with a key of the daemon's derived from its TLS key. So the daemon keeps nothing
// per device (no list to fill, nothing to steal from its disk but the TLS key itself), the
// credentials outlive a restart, and a new TLS key revokes them all. A credential is no
// password: the login still needs the user's proof.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kes::dvrd {

class DeviceCredentials {
  public:
    // `secret`: what the key is derived from (the daemon's TLS private key, PEM).
    explicit DeviceCredentials(std::string_view secret);
    ~DeviceCredentials();
    DeviceCredentials(const DeviceCredentials&) = delete;
    DeviceCredentials& operator=(const DeviceCredentials&) = delete;

    // A new credential for a device of `user`; empty when the random source fails.
    std::string Issue(const std::string& user) const;
    // The credential's id (its nonce, which is no secret) when it is one of ours for `user`;
    // nullopt otherwise.
    std::optional<std::string> Check(const std::string& user, std::string_view credential) const;

    // Longest credential text taken (a longer one is refused before anything is computed).
    static constexpr size_t kMaxText = 128;

  private:
    std::optional<std::string> Tag(const std::string& user, std::string_view nonceHex) const;

    std::array<uint8_t, 32> key_{};
    bool ready_ = false;
};

}  // namespace kes::dvrd
