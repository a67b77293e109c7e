/*
 * Answers an empty Docker record at once, running no tool.
 */
#include "scanner/docker.hpp"

namespace ostrilo::scanner {

boost::asio::awaitable<DockerInfo> scan_docker() { co_return DockerInfo{}; }

} // namespace ostrilo::scanner
