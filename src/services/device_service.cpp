/*
 * Registers and lists the user's devices through the backend's REST table `devices`. Request
 * builders return `BackendRequest` values, which the coroutines keep as named variables before
 * handing them to a `BackendClient` made for that operation. Each answer is checked in turn for a
 * transport error, then for a 2xx status, then decoded strictly through a `Record`.
 * `get_or_create_device` runs a lookup, then an insert, then a second lookup when the insert's
 * body cannot be decoded, all on one client. `list_device_summaries` reads the list with one
 * client, then merges each row with the system facts of its newest snapshot, and falls back to
 * placeholder texts and zero sizes when there is none.
 */
#include "services/device_service.hpp"

#include "core/json.hpp"
#include "services/supabase_storage.hpp"
#include "utils/shell.hpp"

#include <boost/asio/this_coro.hpp>

namespace ostrilo::services {
namespace asio = boost::asio;
using shell_utils::console_line;

namespace {

// Shared by the lookup, the insert's answer and the refetch. Every row must carry all three
// members as non-null texts, so a single row with a null name fails the whole read.
const Record<Device> device_record{"Device",
                                   {text_field("id", &Device::id), text_field("user_id", &Device::user_id),
                                    text_field("name", &Device::name)}};

// A row of the device list; the same three members as `Device`, named as the list reads it.
struct DeviceRow {
    std::string id;
    std::string user_id;
    std::string name;
};

// Has the same three keys as `device_record`, but messages from this record call it "struct
// DeviceRow" rather than "struct Device".
const Record<DeviceRow> device_row_record{"DeviceRow",
                                          {text_field("id", &DeviceRow::id), text_field("user_id", &DeviceRow::user_id),
                                           text_field("name", &DeviceRow::name)}};

// Fills each text that comes from a snapshot until a snapshot supplies it, and stays there when
// none does.
constexpr std::string_view placeholder = "-";

// Returns `std::unexpected` so it converts into any `Result`. The label "Device lookup" gives
// "Device lookup response decode failed: <reader text> (<body>)", with the whole answer body
// inside the parentheses.
std::unexpected<AppError> decode_failure(std::string_view label, const AppError& reader_error, const std::string& text)
{
    return fail(std::string(label) + " response decode failed: " + reader_error.message() + " (" + text + ")");
}

// The lookup and the refetch: the user's devices of that name, filters as form-encoded pairs.
BackendRequest device_lookup(const std::string& user_id, const std::string& device_name, const std::string& access_token)
{
    // The filters go into `query`, so the client form-encodes each value; a name "My PC" is sent
    // as name=eq.My+PC. Members beyond the three that the rows may carry are skipped by the
    // reader.
    return {
        .path = "/rest/v1/devices",
        .query = {{"user_id", "eq." + user_id}, {"name", "eq." + device_name}},
        .access_token = access_token,
    };
}

// Requests are built outside the coroutines and handed in by name: g++ 12 miscompiles braced
// temporaries inside a co_await expression (string literals in initializer lists fail to
// compile, and members of a temporary aggregate are destroyed twice).
BackendRequest device_insert(const std::string& user_id, const std::string& device_name, const std::string& access_token)
{
    // `Prefer: return=representation` asks for the inserted row in the answer. JsonBody writes its
    // keys in ascending order, so the body is sent as {"name":…,"user_id":…}.
    return {
        .method = http::Method::post,
        .path = "/rest/v1/devices",
        .access_token = access_token,
        .prefer = "return=representation",
        .body = JsonBody{{"name", device_name}, {"user_id", user_id}},
    };
}

BackendRequest device_list(const std::string& user_id, const std::string& access_token)
{
    // Here the filter is written into `path`, so `user_id` is form-encoded by hand. `select`
    // limits each row to the three members that `device_row_record` requires.
    return {
        .path = "/rest/v1/devices?user_id=eq." + form_encode(user_id) + "&select=id,user_id,name",
        .access_token = access_token,
    };
}

// Takes the row by value so its texts can be moved out. `ram_gb` and `disk_gb` keep
// DeviceSummary's default of 0.
DeviceSummary summary_of(DeviceRow row)
{
    return {
        .id = std::move(row.id),
        .user_id = std::move(row.user_id),
        .device_name = std::move(row.name),
        .hostname = std::string(placeholder),
        .os = std::string(placeholder),
        .os_version = std::string(placeholder),
        .cpu = std::string(placeholder),
    };
}

} // namespace

// The text must be a JSON array, so an answer holding one bare object fails here.
Result<std::vector<Device>> read_devices(std::string_view text) { return read_records(text, device_record); }

asio::awaitable<Result<std::string>> get_or_create_device(Endpoint endpoint, std::string user_id, std::string device_name,
                                                          std::string access_token)
{
    // The endpoint is moved because this coroutine needs it only for this client, which all three
    // requests share.
    BackendClient client(std::move(endpoint), co_await asio::this_coro::executor);

    BackendRequest lookup_request = device_lookup(user_id, device_name, access_token);
    auto lookup = co_await client.body_first(std::move(lookup_request));
    if (!lookup) co_return std::unexpected(std::move(lookup.error()));
    if (!lookup->success()) co_return fail("Device lookup failed: " + lookup->status_text() + " " + lookup->text);
    auto found = read_devices(lookup->text);
    if (!found) co_return decode_failure("Device lookup", found.error(), lookup->text);
    if (!found->empty()) {
        // Names are not unique: the backend's first row of the name wins.
        console_line("Existing device found: " + found->front().id);
        co_return std::move(found->front().id);
    }

    BackendRequest insert_request = device_insert(user_id, device_name, access_token);
    auto insert = co_await client.body_first(std::move(insert_request));
    if (!insert) co_return std::unexpected(std::move(insert.error()));
    if (!insert->success()) co_return fail("Device creation failed: " + insert->status_text() + " " + insert->text);
    // A decode failure is not returned here: control falls through to the refetch. A list that
    // reads correctly but is empty is a failure.
    if (auto created = read_devices(insert->text)) {
        if (created->empty()) co_return fail("Device creation failed: empty response");
        console_line("Created new device: " + created->front().id);
        co_return std::move(created->front().id);
    }
    // A backend that does not honour `Prefer` answers the insert without the row: look it up.

    BackendRequest refetch_request = device_lookup(user_id, device_name, access_token);
    auto refetch = co_await client.body_first(std::move(refetch_request));
    if (!refetch) co_return std::unexpected(std::move(refetch.error()));
    if (!refetch->success()) co_return fail("Device refetch failed: " + refetch->status_text() + " " + refetch->text);
    auto refetched = read_devices(refetch->text);
    if (!refetched) co_return decode_failure("Device refetch", refetched.error(), refetch->text);
    if (refetched->empty()) co_return fail("Device creation failed: no device found after insert");
    console_line("Created new device: " + refetched->front().id);
    co_return std::move(refetched->front().id);
}

std::string device_summaries_json(const std::vector<DeviceSummary>& summaries)
{
    // Built by hand rather than through JsonBody so the keys keep the member order instead of
    // being sorted. A comma goes before every object but the first, which shows as `out` holding
    // more than "[". An empty vector gives "[]".
    std::string out = "[";
    for (const auto& s : summaries) {
        if (out.size() > 1) out += ',';
        out += "{\"id\":" + json::quote(s.id) + ",\"user_id\":" + json::quote(s.user_id) +
               ",\"device_name\":" + json::quote(s.device_name) + ",\"hostname\":" + json::quote(s.hostname) +
               ",\"os\":" + json::quote(s.os) + ",\"os_version\":" + json::quote(s.os_version) +
               ",\"cpu\":" + json::quote(s.cpu) + ",\"ram_gb\":" + std::to_string(s.ram_gb) +
               ",\"disk_gb\":" + std::to_string(s.disk_gb) + "}";
    }
    out += ']';
    return out;
}

asio::awaitable<Result<std::vector<DeviceSummary>>> list_device_summaries(Endpoint endpoint, std::string user_id,
                                                                          std::string access_token)
{
    std::vector<DeviceRow> rows;
    {
        // The list's client is released before the downloads, each of which builds its own.
        BackendClient client(endpoint, co_await asio::this_coro::executor);
        BackendRequest request = device_list(user_id, access_token);
        auto answer = co_await client.body_first(std::move(request));
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        if (!answer->success()) co_return fail("Devices fetch failed: " + answer->status_text() + " " + answer->text);
        auto read = read_records(answer->text, device_row_record);
        if (!read) co_return fail("Devices response decode failed: " + read.error().message() + " (" + answer->text + ")");
        rows = std::move(*read);
    }

    std::vector<DeviceSummary> summaries;
    summaries.reserve(rows.size());
    // Each row is moved into its summary. `endpoint` was only copied into the list's client, so it
    // is still whole for every download.
    for (auto& row : rows) {
        // One device after the other; a device whose snapshot cannot be had is still listed.
        auto snapshot = co_await download_latest_snapshot(endpoint, row.id, access_token);
        DeviceSummary summary = summary_of(std::move(row));
        // A failed download is dropped here without a message, which leaves the placeholders set
        // by `summary_of`.
        if (snapshot) {
            summary.hostname = std::move(snapshot->system.hostname);
            summary.os = std::move(snapshot->system.os);
            summary.os_version = std::move(snapshot->system.os_version);
            summary.cpu = std::move(snapshot->system.cpu);
            summary.ram_gb = snapshot->system.ram_gb;
            summary.disk_gb = snapshot->system.disk_gb;
        }
        summaries.push_back(std::move(summary));
    }
    co_return summaries;
}

} // namespace ostrilo::services
