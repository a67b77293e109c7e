#pragma once

#include "scanner/snapshot.hpp"

#include <boost/asio/awaitable.hpp>

namespace ostrilo::scanner {

// Docker is not probed: both versions are always null and no tool runs.
boost::asio::awaitable<DockerInfo> scan_docker();

} // namespace ostrilo::scanner
