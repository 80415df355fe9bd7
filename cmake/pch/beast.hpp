// The common set plus Beast, for the few targets that serve HTTP themselves.
#pragma once

#include "common.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
