/*
 * Probes node and npm by their version answers and, when both answer, reads npm's global listing
 * as JSON and takes the keys of its dependencies object as the names.
 */
#include "scanner/node.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "scanner/runners.hpp"

namespace ostrilo::scanner {
namespace {

std::optional<std::string> trimmed_version(std::string program, std::vector<std::string> args)
{
    auto out = command_stdout(std::move(program), std::move(args));
    if (!out) return std::nullopt;
    // An answer that trims to nothing stays an empty text, not null.
    return std::string(text::trim(*out));
}

// The package names under "dependencies" of npm's document; empty for anything else.
std::vector<std::string> global_package_names(const std::string& document)
{
    if (json::byte_past_the_parser(document)) return {};
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // yields no names.
    nlohmann::json parsed = nlohmann::json::parse(document, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return {};
    auto dependencies = parsed.find("dependencies");
    if (dependencies == parsed.end() || !dependencies->is_object()) return {};
    return collect_object_keys(*dependencies);
}

} // namespace

boost::asio::awaitable<NodeInfo> scan_node()
{
    NodeInfo info;
    info.node_version = trimmed_version("node", {"-v"});
    info.npm_version = trimmed_version("npm", {"-v"});
    if (info.node_version && info.npm_version) {
        // A listing that exits with failure is dropped whole, even if it printed JSON, and the
        // list stays empty.
        if (auto listing = command_stdout("npm", {"list", "-g", "--depth=0", "--json"}))
            info.global_packages = global_package_names(*listing);
    }
    co_return info;
}

} // namespace ostrilo::scanner
