// The [web] table of dvrd.toml: the browser console, off unless the administrator turns it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kes::dvrd::web {

struct WebConfig {
    bool enabled = false;
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8443;
    // A certificate chain and its key (PEM files) for the console; both empty: the daemon's own
    // key and self-signed certificate.
    std::string certificateFile;
    std::string keyFile;
    // Bounds of what one browser, or all of them, may hold of the daemon. Connections that have
    // not logged in share a pool (all addresses, and one address): a newcomer beyond it pushes
    // one out rather than be refused. Connections that carry a live session have a share of
    // their own.
    size_t maxConnections = 32;
    size_t maxConnectionsPerAddress = 8;
    size_t maxSessionConnections = 32;
    uint32_t requestsPerSecond = 20;  // per address, with a burst of as many
    uint32_t headTimeoutMs = 10000;   // the TLS handshake and the first whole request head
    uint32_t bodyTimeoutMs = 30000;   // a request's body must arrive within this
    uint32_t idleTimeoutMs = 60000;   // a connection without a request is closed after this
    uint32_t sessionIdleMs = 15 * 60 * 1000;
    // Images being received, all uploads together; an upload beyond it is refused from its
    // head (503) before a byte of its body is read.
    size_t uploadMemory = size_t{64} * 1024 * 1024;
};

}  // namespace kes::dvrd::web
