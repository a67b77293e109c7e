#pragma once

#include "core/error.hpp"
#include "scanner/snapshot.hpp"
#include "scanner/snapshot_time.hpp"
#include "services/backend.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Snapshot documents in the storage bucket `snapshots` and their rows in the table `snapshots`:
// the upload of a fresh scan and the download of a device's newest readable snapshot.
//
// Every operation here builds its own `BackendClient` and drops it when it ends; nothing is kept
// between calls, and the operations run on whatever worker resumes them. Their console lines go
// straight to standard output and standard error, each written whole and flushed; an access
// token appears in them only as its length.
namespace ostrilo::services {

inline constexpr std::string_view snapshot_bucket = "snapshots";
inline constexpr std::size_t snapshot_row_limit = 20;

// The folder name of a device inside the user's folder of the bucket: ASCII letters (lower-cased)
// and digits kept, each run of white space, "-" and "_" between them one "-", everything else
// dropped; "device" when nothing is left. "Ana's MacBook Pro" gives "anas-macbook-pro". Never
// fails; a name that is not valid UTF-8 has each invalid sequence read as U+FFFD (dropped).
std::string device_slug(std::string_view device_name);

// "<user id>/<device slug>/<time as %Y-%m-%d_%H-%M-%S>.json", the time in UTC, seconds cut.
std::string storage_path_for(std::string_view user_id, std::string_view device_name, const scanner::UtcTime& time);

// One path segment for a storage URL: ASCII letters, digits, "-", ".", "_" and "~" stay, every
// other byte becomes "%" and two upper-case hex digits (a space is %20, an é %C3%A9).
std::string encode_path_segment(std::string_view segment);

// A storage path as it goes into a storage URL: leading "/" removed, split at every "/" (empty
// pieces kept), each piece through `encode_path_segment`, joined with "/" again.
std::string encode_storage_path(std::string_view storage_path);

// ---- upload -----------------------------------------------------------------------------------

// The row that points to an uploaded document. Sent as `{"device_id","size","storage_path",
// "user_id"}`; `size` is the document's length in bytes.
struct NewSnapshotRow {
    std::string device_id;
    std::size_t size = 0;
    std::string storage_path;
    std::string user_id;
};

// POST /rest/v1/snapshots with the row, status judged before anything is read. On success prints
// "Snapshot uploaded and registered!" and answers nothing; a refusal fails with "Snapshot
// database insert failed: {}" and the refusal's text, or with the HTTP client's error text when
// the request cannot be sent or the refusal's body cannot be read. `client` must outlive the
// returned awaitable (await it at once).
boost::asio::awaitable<Result<void>> insert_snapshot_row(BackendClient& client, std::string access_token,
                                                         NewSnapshotRow row);

struct SnapshotFile {
    std::string user_id;
    std::string device_id;
    std::string device_name;
    std::string access_token;
    // The upload time; the system clock when absent.
    std::optional<scanner::UtcTime> time;
};

// Reloads the `.env` file (present variables win; a missing file is no failure), stores the
// snapshot's JSON text as the document at the storage path, then inserts its row. Answers the
// storage path (plain text, as the row stores it). Fails with the HTTP client's error text, with
// "Upload failed: {} {}" (status, refusal text or "No response body") after printing "SUPABASE
// STATUS: {}" and "SUPABASE RESPONSE: {}" on standard error, or as `insert_snapshot_row`. Nothing
// already stored is removed on a later failure.
boost::asio::awaitable<Result<std::string>> upload_snapshot_file(Endpoint endpoint, SnapshotFile file,
                                                                 scanner::Snapshot snapshot);

struct SnapshotUpload {
    std::string user_id;
    std::string device_name;
    std::string access_token;
    // Where the scan looks for installed applications (beside the home folder's own).
    std::filesystem::path applications_dir = "/Applications";
};

// The whole upload of the command `upload_snapshot`: registers the device (`get_or_create_device`),
// prints the start block, scans the machine (`scanner::build_snapshot`, which holds the worker
// thread while the tools run) and stores the scan (`upload_snapshot_file`). A failing storage
// step prints the "UPLOAD ERROR" block with the error's detailed form on standard error. Answers
// the storage path, or the failing phase's error.
boost::asio::awaitable<Result<std::string>> upload_snapshot(Endpoint endpoint, SnapshotUpload upload);

// ---- download ---------------------------------------------------------------------------------

// One element of the rows answer as the download looks at it: a member counts only when the
// element is an object and the member is a JSON string.
struct SnapshotRow {
    std::optional<std::string> id;
    std::optional<std::string> device_id;
    std::optional<std::string> storage_path;
    std::optional<std::string> created_at;

    static SnapshotRow from(const nlohmann::json& element);
};

// The newest snapshot of the device that can be fetched and read.
//
// Asks for the device's snapshot rows (newest first, at most `snapshot_row_limit`), prints them,
// and tries their documents in the backend's order: a row without a text `storage_path` is
// skipped, a document that cannot be fetched (request, body or status) is reported on standard
// error and the next row is tried, and the first document fetched is read as a `Snapshot`.
//
// Fails with the HTTP client's error text or "Snapshot metadata request failed: {} {}" for the
// rows query, with the JSON reader's text when the rows answer is not an array, at once with the
// JSON reader's text when a fetched document is not a valid snapshot (older rows are not tried),
// and with "No valid snapshot found for device {}. Last error: {}" (the last download failure, or
// "no snapshots found" when no row was tried) when no row succeeded.
//
// Builds its own client from `endpoint`. The device id goes into the rows query form-encoded (a
// real id reads the same) and into messages as given; the access token is sent as given and
// printed only as its length. Requests go one after another; the calling coroutine is suspended,
// never a worker thread. Safe to run from several tasks at once: nothing is shared.
boost::asio::awaitable<Result<scanner::Snapshot>> download_latest_snapshot(Endpoint endpoint, std::string device_id,
                                                                           std::string access_token);

} // namespace ostrilo::services
