// The daemon's TLS identity on disk: the key and self-signed certificate that the
// configuration names ([tls], by default next to the configuration file), made on the first
// run when neither exists.
#pragma once

#include <optional>
#include <string>

#include "dvrd/DvrConfig.h"

namespace kes::dvrd {

// Fills config.tlsCertificatePem and tlsKeyPem from config.tlsCertificateFile and tlsKeyFile.
// When both files are missing, makes a new identity and writes them (the key readable by the
// daemon's user only); *made tells. False with a reason for the person otherwise.
bool LoadOrMakeIdentity(DvrConfig& config, std::string* error, bool* made = nullptr);

// Why the TLS key file may not be used: readable or writable by its group or by others, who
// could then pose as this DVR to every client that pinned it. nullopt when only its owner may
// (or when it cannot be examined: reading it says why). Always nullopt on Windows, where the key
// is made with an access list for its maker alone.
std::optional<std::string> ExposedKeyProblem(const std::string& keyFile);

}  // namespace kes::dvrd
