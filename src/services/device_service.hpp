#pragma once

#include "core/error.hpp"
#include "services/backend.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The user's machines in the backend table `devices`: registration by name, and the device list
// with the machine facts of each device's newest snapshot.
//
// Every operation builds its own `BackendClient` and drops it when it ends; ids and names are
// used exactly as given (no trimming, no change of case) and go into URLs form-encoded.
namespace ostrilo::services {

// One row of the table `devices`, read as the record "Device".
struct Device {
    std::string id;
    std::string user_id;
    std::string name;
};

// A list of `Device` by the strict typed-record rules (objects with the three texts, or
// three-element arrays); the JSON reader's text on failure.
Result<std::vector<Device>> read_devices(std::string_view text);

// The id of the user's device named `device_name`: the first row of the lookup when there is
// one ("Existing device found: {}"), else a new row ("Created new device: {}"), refetched when the
// insert's answer is not a readable list. Fails with "Device lookup failed: {} {}", "Device
// creation failed: {} {}", "Device creation failed: empty response", "Device refetch failed: {}
// {}", "Device creation failed: no device found after insert", "{label} response decode failed:
// {} ({})" or the HTTP client's error text; prints nothing for a failure. At most three requests,
// one after another. A device inserted stays, whatever fails later.
boost::asio::awaitable<Result<std::string>> get_or_create_device(Endpoint endpoint, std::string user_id,
                                                                 std::string device_name, std::string access_token);

// One entry of the `list_devices` answer. When the device has no snapshot that can be fetched,
// the four texts from the snapshot are "-" and both sizes 0.
struct DeviceSummary {
    std::string id;
    std::string user_id;
    std::string device_name;  // the device row's name, not the snapshot's
    std::string hostname;
    std::string os;
    std::string os_version;
    std::string cpu;
    std::uint32_t ram_gb = 0;
    std::uint32_t disk_gb = 0;

    friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};

// The compact JSON array of the summaries, each object's keys in the member order above.
std::string device_summaries_json(const std::vector<DeviceSummary>& summaries);

// The user's devices in the backend's order, each with the facts of its newest snapshot that can
// be fetched (`download_latest_snapshot`, one device after the other; a device whose download
// fails for any reason gets the placeholders). Fails only at the device list: with the HTTP
// client's error text, "Devices fetch failed: {} {}" (status, body) or "Devices response decode
// failed: {} ({})" (JSON reader's text, body). Prints nothing itself; the downloads print theirs.
boost::asio::awaitable<Result<std::vector<DeviceSummary>>> list_device_summaries(Endpoint endpoint, std::string user_id,
                                                                                 std::string access_token);

} // namespace ostrilo::services
