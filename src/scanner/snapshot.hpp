#pragma once

#include "core/error.hpp"
#include "scanner/snapshot_time.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrilo::scanner {

// The machine facts. Sizes are whole gibibytes, rounded down.
struct SystemInfo {
    std::string device_name;
    std::string os;
    std::string os_version;
    std::string hostname;
    std::string cpu;
    std::uint32_t ram_gb = 0;
    std::uint32_t disk_gb = 0;

    friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

struct GitInfo {
    std::optional<std::string> version;    // the `git --version` line
    std::optional<std::string> gitconfig;  // the whole text of the user's .gitconfig

    friend bool operator==(const GitInfo&, const GitInfo&) = default;
};

struct NodeInfo {
    std::optional<std::string> node_version;
    std::optional<std::string> npm_version;
    std::vector<std::string> global_packages;

    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

struct PythonInfo {
    std::optional<std::string> python_version;
    std::optional<std::string> pip_version;
    std::vector<std::string> packages;

    friend bool operator==(const PythonInfo&, const PythonInfo&) = default;
};

struct DockerInfo {
    std::optional<std::string> docker_version;
    std::optional<std::string> compose_version;

    friend bool operator==(const DockerInfo&, const DockerInfo&) = default;
};

// One scan of a workstation. Texts are UTF-8; an empty optional text is a text, not an absence.
// In the JSON form the machine facts stand directly in the snapshot object.
struct Snapshot {
    SystemInfo system;
    std::vector<std::string> applications;  // application names without ".app"
    std::vector<std::string> brew_packages;
    std::vector<std::string> brew_casks;
    std::vector<std::string> vscode_extensions;
    GitInfo git;
    NodeInfo node;
    PythonInfo python;
    DockerInfo docker;
    std::vector<std::string> configs;
    UtcTime created_at;

    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The snapshot as one compact JSON object: the seven machine facts, then the other members in
// declaration order, every member present, absent texts as null, `created_at` in RFC 3339 UTC.
// Never fails; a text that is not valid UTF-8 is written with each invalid sequence replaced by
// U+FFFD, so the document always reads back. Safe on any thread.
std::string serialize_snapshot(const Snapshot& snapshot);

// The machine facts alone, as the compact object of `device_name`, `os`, `os_version`,
// `hostname`, `cpu`, `ram_gb`, `disk_gb`. Never fails.
std::string serialize_system_info(const SystemInfo& info);

// Reads a snapshot document strictly: the first fault fails the read with a message in the JSON
// reader's words that ends in " at line {} column {}" (columns count bytes from the last line
// feed). Members the record does not list are skipped; their values must still be well-formed.
// Safe on any thread.
Result<Snapshot> deserialize_snapshot(std::string_view document);

} // namespace ostrilo::scanner
