#pragma once
// Opening a listening socket, for the link's server and the web console's alike.

#include "core/Asio.h"

namespace kes::dvrd {

// Opens, binds and listens on the endpoint; on failure the acceptor is left closed and the
// error says why (the caller words it for the person who must change the address or port).
inline asio::error_code ListenOn(asio::ip::tcp::acceptor& acceptor,
                                 const asio::ip::tcp::endpoint& endpoint) {
    asio::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignore;
        acceptor.close(ignore);
    }
    return ec;
}

}  // namespace kes::dvrd
