#pragma once
// Asio's TLS stream and context (on OpenSSL), under the same short name as core/Asio.h.

#include <boost/asio/ssl.hpp>

#include "core/Asio.h"
