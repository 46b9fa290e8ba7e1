#pragma once
// Boost.Asio under the short name the code uses (asio::io_context, asio::error_code, ...). One
// header for every file, so the whole program agrees on Asio's configuration.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>; newer libstdc++
// no longer brings it in by the way. So <utility> first, whatever the include order says.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/system/error_code.hpp>
// clang-format on

namespace asio {
using namespace boost::asio;
using error_code = boost::system::error_code;
using system_error = boost::system::system_error;
}  // namespace asio
