#pragma once
// Boost.Beast's HTTP over Asio's TLS stream, after core/Asio.h (which mends what Boost 1.74's
// headers leave out). Only the console's server and its tests include it: it is heavy to compile.

// clang-format off
#include "core/Asio.h"
#include "core/AsioSsl.h"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
// clang-format on
