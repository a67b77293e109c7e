/*
 * Builds storage paths for snapshot documents and moves those documents between this machine and
 * the backend. An upload registers the device, scans the machine, serializes the scan to JSON,
 * stores it in the bucket under "<user>/<slug>/<time>.json" and then inserts a row that points to
 * it. A download queries the device's rows, newest first, and fetches their documents in turn
 * until one arrives. Every request is built by a plain helper before a coroutine awaits it, and
 * each public operation makes its own client from the endpoint. The storage path stays plain in
 * rows and messages and is percent-encoded only inside URLs.
 */
#include "services/supabase_storage.hpp"

#include "core/dotenv.hpp"
#include "core/text.hpp"
#include "scanner/build_snapshot.hpp"
#include "services/device_service.hpp"
#include "utils/shell.hpp"

#include <boost/asio/this_coro.hpp>

#include <ctime>

namespace ostrilo::services {
namespace asio = boost::asio;
using shell_utils::console_error_line;
using shell_utils::console_line;

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c)
{
    // Covers the ASCII controls from tab to carriage return and the space, then the Latin-1 and
    // wider spaces. In device_slug a match counts as a separator, so a no-break space between
    // words gives a "-" just as a plain space does.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `at` of a valid UTF-8 text, and moves `at` past it.
char32_t next_code_point(std::string_view text, std::size_t& at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    // The length comes from the lead byte alone: below 0x80 one byte, below 0xE0 two, below 0xF0
    // three, else four. Example: "é" is C3 A9, so the lead C3 gives length 2 and payload 0x03, and
    // the loop makes (0x03 << 6) | 0x29 = 0xE9.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    // The bound on at + i stops a sequence cut short at the end of the text from reading past it.
    // at still advances by the full length, and the caller's at < size loop then ends.
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i) c = (c << 6) | (byte(at + i) & 0x3F);
    at += length;
    return c;
}

std::string upload_time_text(const scanner::UtcTime& time)
{
    // Seconds are cut: the nanoseconds play no part. A leap second is held as second 59.
    std::time_t seconds = static_cast<std::time_t>(time.seconds);
    // gmtime_r fills the zero-initialised parts in UTC. The format has fixed-width fields and only
    // digits, "-" and "_": for example, second 0 gives 1970-01-01_00-00-00.
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[64];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &parts);
    return std::string(buffer, length);
}

// Strips every leading slash, not just one, so "//a/b" gives "a/b".
std::string_view without_leading_slashes(std::string_view path)
{
    while (path.starts_with('/')) path.remove_prefix(1);
    return path;
}

// Logs show the token only through this length.
std::string token_length_text(const std::string& access_token) { return std::to_string(access_token.size()); }

void print_upload_error(const AppError& error)
{
    console_error_line("========== UPLOAD ERROR ==========");
    console_error_line(error.detailed());
    console_error_line("==================================");
}

// The rows answer as an array of generic values, with the reader's own message (and position)
// when it is anything else.
Result<nlohmann::json> read_row_array(std::string_view text)
{
    // Parses with the general JSON reader first; a parse failure is passed on unchanged.
    auto value = read_json_value(text);
    if (!value) return value;
    if (!value->is_array()) {
        // A value that parses but is not an array is read again by the document reader as a
        // sequence whose elements are all accepted. The error then carries that reader's message
        // and position. The fixed message is used only when that reader raises no error.
        auto shape = detail::read_document(text, [](const detail::Node& node) {
            return detail::read_sequence(node, [](const detail::Node&) { return std::optional<detail::ReadError>{}; });
        });
        if (!shape) return std::unexpected(std::move(shape.error()));
        return fail("invalid type: expected a sequence");
    }
    return value;
}

std::optional<std::string> string_member(const nlohmann::json& element, const char* key)
{
    // A non-object element, or a member that is missing or not a string (a numeric id, for
    // example), gives an empty value rather than an error. One odd row therefore never stops the
    // listing.
    if (!element.is_object()) return std::nullopt;
    auto found = element.find(key);
    if (found == element.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Requests are built outside the coroutines and handed in by name: g++ 12 miscompiles braced
// temporaries inside a co_await expression (string literals in initializer lists fail to
// compile, and members of a temporary aggregate are destroyed twice).
BackendRequest row_insert(std::string access_token, NewSnapshotRow row)
{
    return {
        .method = http::Method::post,
        .path = "/rest/v1/snapshots",
        .access_token = std::move(access_token),
        .body = JsonBody{{"device_id", std::move(row.device_id)},
                         {"size", row.size},
                         {"storage_path", std::move(row.storage_path)},
                         {"user_id", std::move(row.user_id)}},
    };
}

BackendRequest document_upload(const std::string& storage_path, std::string access_token, std::string document)
{
    // The path is sent segment by segment percent-encoded, so that no user id or name can move
    // the document elsewhere or add a query; the row and the answer keep the plain text.
    return {
        .method = http::Method::post,
        .path = "/storage/v1/object/" + std::string(snapshot_bucket) + "/" + encode_storage_path(storage_path),
        .access_token = std::move(access_token),
        .body = RawBody{.bytes = std::move(document), .content_type = "application/json"},
    };
}

// Asks only for the four columns that SnapshotRow reads, newest created_at first, and at most
// snapshot_row_limit rows. The device id is form-encoded before it joins the eq. filter.
BackendRequest rows_query(const std::string& device_id, const std::string& access_token)
{
    return {
        .path = "/rest/v1/snapshots?device_id=eq." + form_encode(device_id) +
                "&select=id,device_id,storage_path,created_at&order=created_at.desc&limit=" +
                std::to_string(snapshot_row_limit),
        .access_token = access_token,
    };
}

// Expects a path that the caller has already encoded, and reads from the authenticated object
// route rather than the upload route used by document_upload.
BackendRequest document_download(const std::string& encoded_path, const std::string& access_token)
{
    return {
        .path = "/storage/v1/object/authenticated/" + std::string(snapshot_bucket) + "/" + encoded_path,
        .access_token = access_token,
        .base = BaseUrl::without_trailing_slashes,
    };
}

// One row's document: fetched as raw bytes, its status judged only after the whole body is in.
asio::awaitable<Result<std::string>> download_document(BackendClient& client, const std::string& access_token,
                                                       std::string_view storage_path)
{
    // Leading slashes are removed before encoding, so the row paths "/u/d/f.json" and "u/d/f.json"
    // fetch the same object. The plain path goes into messages and the encoded one into the URL.
    std::string path(without_leading_slashes(storage_path));
    std::string encoded = encode_storage_path(path);
    BackendRequest request = document_download(encoded, access_token);
    console_line("===== STORAGE DOWNLOAD =====");
    console_line("Bucket: " + std::string(snapshot_bucket));
    console_line("Path: " + path);
    console_line("Encoded path: " + encoded);
    console_line("URL: " + client.url_of(request));
    console_line("Access token length: " + token_length_text(access_token));
    console_line("============================");

    auto answer = co_await client.bytes_first(std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A refusal keeps its body in the error. The body is read lossily as UTF-8, so a binary or
    // broken body still yields valid text.
    if (!answer->success())
        co_return fail("Snapshot download failed: bucket=" + std::string(snapshot_bucket) + ", path=" + path + " => " +
                       answer->status_text() + " " + text::from_utf8_lossy(answer->bytes));
    co_return std::move(answer->bytes);
}

} // namespace

// ---- names and paths --------------------------------------------------------------------------

std::string device_slug(std::string_view device_name)
{
    // The name is made valid UTF-8 first, so next_code_point never meets a broken sequence. A
    // non-ASCII letter such as "ü" is then dropped, not folded.
    std::string name = text::from_utf8_lossy(device_name);
    std::string slug;
    bool ends_in_separator = false;
    // Example: "  Büro_PC " skips the leading spaces while slug is still empty, keeps "b", drops
    // "ü" and keeps "ro". The "_" becomes "-", "PC" becomes "pc", and the final space adds a "-"
    // that the trim below removes, giving "bro-pc".
    for (std::size_t at = 0; at < name.size();) {
        char32_t c = next_code_point(name, at);
        bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
        if (lower || upper || digit) {
            slug += static_cast<char>(upper ? c - 'A' + 'a' : c);
            ends_in_separator = false;
        } else if (is_white_space(c) || c == '-' || c == '_') {
            // A separator is added only after a kept character and never twice in a row, so a run
            // such as " - _ " becomes a single "-".
            if (!slug.empty() && !ends_in_separator) {
                slug += '-';
                ends_in_separator = true;
            }
        }
        // Anything else is dropped and leaves the separator state as it was, so "a-!-b" is "a-b".
    }
    while (slug.ends_with('-')) slug.pop_back();
    while (slug.starts_with('-')) slug.erase(0, 1);
    return slug.empty() ? "device" : slug;
}

std::string storage_path_for(std::string_view user_id, std::string_view device_name, const scanner::UtcTime& time)
{
    // Nothing is encoded here; the user id goes in as given, and encode_storage_path treats the
    // whole path when it goes into a URL.
    return std::string(user_id) + "/" + device_slug(device_name) + "/" + upload_time_text(time) + ".json";
}

std::string encode_path_segment(std::string_view segment)
{
    // Works byte by byte, so each byte of a multi-byte character gets its own escape. The table is
    // indexed by the high and the low nibble: "/" (0x2F) gives %2F.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                     c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string encode_storage_path(std::string_view storage_path)
{
    // Example: "/u1//a b.json" loses its leading slash, then yields the pieces "u1", "" and "a
    // b.json", giving "u1//a%20b.json". substr with npos takes the rest as the last piece, and an
    // empty input gives an empty result.
    std::string_view rest = without_leading_slashes(storage_path);
    std::string out;
    while (true) {
        std::size_t slash = rest.find('/');
        out += encode_path_segment(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        out += '/';
        rest.remove_prefix(slash + 1);
    }
    return out;
}

// ---- upload -----------------------------------------------------------------------------------

asio::awaitable<Result<void>> insert_snapshot_row(BackendClient& client, std::string access_token, NewSnapshotRow row)
{
    BackendRequest request = row_insert(std::move(access_token), std::move(row));
    // The status is checked before the body is read. The body is read only to quote a refusal, and
    // if it cannot be read, its own error takes the refusal's place.
    auto response = co_await client.status_first(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (!response->success()) {
        auto refusal = response->text();
        if (!refusal) co_return std::unexpected(std::move(refusal.error()));
        co_return fail("Snapshot database insert failed: " + *refusal);
    }
    console_line("Snapshot uploaded and registered!");
    co_return Result<void>{};
}

asio::awaitable<Result<std::string>> upload_snapshot_file(Endpoint endpoint, SnapshotFile file, scanner::Snapshot snapshot)
{
    // The file may have gained proxy settings since start-up; what is set already stays.
    dotenv::load();

    BackendClient client(std::move(endpoint), co_await asio::this_coro::executor);
    // The document is built only after the client exists, so the environment reloaded above is
    // already in effect when the client is made.
    std::string document = scanner::serialize_snapshot(snapshot);
    std::string storage_path =
        storage_path_for(file.user_id, file.device_name, file.time.value_or(scanner::UtcTime::now()));

    // This is taken before the document is moved into the request on the next line; the row
    // records this byte length.
    std::size_t size = document.size();
    // file.access_token is copied here, not moved, because the row insert below needs it again.
    BackendRequest upload = document_upload(storage_path, file.access_token, std::move(document));
    auto response = co_await client.status_first(std::move(upload));
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (!response->success()) {
        // A refusal body that cannot be read becomes "No response body" rather than an error, so
        // the status still reaches the message.
        std::string refusal = response->text().value_or("No response body");
        std::string status = http::status_text(response->status);
        console_error_line("SUPABASE STATUS: " + status);
        console_error_line("SUPABASE RESPONSE: " + refusal);
        co_return fail("Upload failed: " + status + " " + refusal);
    }

    // storage_path is copied into the row rather than moved, because it is also the value returned
    // at the end.
    NewSnapshotRow row{.device_id = std::move(file.device_id),
                       .size = size,
                       .storage_path = storage_path,
                       .user_id = std::move(file.user_id)};
    auto inserted = co_await insert_snapshot_row(client, std::move(file.access_token), std::move(row));
    if (!inserted) co_return std::unexpected(std::move(inserted.error()));
    co_return storage_path;
}

asio::awaitable<Result<std::string>> upload_snapshot(Endpoint endpoint, SnapshotUpload upload)
{
    // The device is looked up or registered first. An error here or from the scan returns at once,
    // without the UPLOAD ERROR block printed below.
    auto device_id = co_await get_or_create_device(endpoint, upload.user_id, upload.device_name, upload.access_token);
    if (!device_id) co_return std::unexpected(std::move(device_id.error()));

    console_line("===== upload_snapshot START =====");
    console_line("user_id: " + upload.user_id);
    console_line("device_id: " + *device_id);
    console_line("device_name: " + upload.device_name);
    console_line("access token length: " + token_length_text(upload.access_token));
    console_line("Uploading...");

    auto snapshot = co_await scanner::build_snapshot(upload.applications_dir);
    if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

    SnapshotFile file{.user_id = std::move(upload.user_id),
                      .device_id = std::move(*device_id),
                      .device_name = std::move(upload.device_name),
                      .access_token = std::move(upload.access_token)};
    auto stored = co_await upload_snapshot_file(std::move(endpoint), std::move(file), std::move(*snapshot));
    if (!stored) print_upload_error(stored.error());
    co_return stored;
}

// ---- download ---------------------------------------------------------------------------------

SnapshotRow SnapshotRow::from(const nlohmann::json& element)
{
    return {
        .id = string_member(element, "id"),
        .device_id = string_member(element, "device_id"),
        .storage_path = string_member(element, "storage_path"),
        .created_at = string_member(element, "created_at"),
    };
}

asio::awaitable<Result<scanner::Snapshot>> download_latest_snapshot(Endpoint endpoint, std::string device_id,
                                                                    std::string access_token)
{
    BackendClient client(std::move(endpoint), co_await asio::this_coro::executor);
    BackendRequest query = rows_query(device_id, access_token);
    auto answer = co_await client.body_first(std::move(query));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Here the body arrives as text, unlike the document download, which takes raw bytes.
    if (!answer->success())
        co_return fail("Snapshot metadata request failed: " + answer->status_text() + " " + answer->text);
    auto elements = read_row_array(answer->text);
    if (!elements) co_return std::unexpected(std::move(elements.error()));

    std::vector<SnapshotRow> rows;
    // Every element becomes a row, even one with no usable members. Such a row is printed with "-"
    // and skipped in the download loop.
    rows.reserve(elements->size());
    for (const auto& element : *elements) rows.push_back(SnapshotRow::from(element));

    console_line("===== SNAPSHOT ROWS =====");
    for (const auto& row : rows)
        console_line("id=" + row.id.value_or("-") + " | device_id=" + row.device_id.value_or("-") +
                     " | storage_path=" + row.storage_path.value_or("-") + " | created_at=" + row.created_at.value_or("-"));
    console_line("=========================");

    // Holds only the most recent download failure. Rows without a storage path leave it empty, so
    // with no rows, or only such rows, the message ends in "no snapshots found".
    std::optional<std::string> last_error;
    for (const auto& row : rows) {
        if (!row.storage_path) continue;
        const std::string& storage_path = *row.storage_path;
        console_line("Trying snapshot: " + storage_path);
        auto bytes = co_await download_document(client, access_token, storage_path);
        if (!bytes) {
            console_error_line("Failed to download snapshot " + storage_path + ": " + bytes.error().message());
            last_error = bytes.error().message();
            continue;
        }
        // A document that arrives but does not read is not passed over for an older one: the
        // newest snapshot is the one the user means.
        auto snapshot = scanner::deserialize_snapshot(*bytes);
        if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
        console_line("Successfully downloaded snapshot: " + storage_path);
        co_return std::move(*snapshot);
    }
    co_return fail("No valid snapshot found for device " + device_id +
                   ". Last error: " + last_error.value_or("no snapshots found"));
}

} // namespace ostrilo::services
