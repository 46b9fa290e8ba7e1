// What the console's API reads of a parsed HTTP request: its head's fields and who sent it. The
// body is the caller's to move in once the whole request has come.
#pragma once

#include <string>

#include "dvrd/web/Beast.h"
#include "dvrd/web/WebApi.h"

namespace kes::dvrd::web {

inline Request RequestHead(
    const boost::beast::http::request<boost::beast::http::string_body>& message,
    const std::string& peer, const std::string& address) {
    namespace http = boost::beast::http;
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.host = std::string(message[http::field::host]);
    request.origin = std::string(message[http::field::origin]);
    request.cookie = std::string(message[http::field::cookie]);
    request.csrfToken = std::string(message["X-CSRF-Token"]);
    request.peer = peer;
    request.address = address;
    return request;
}

}  // namespace kes::dvrd::web
