/*
 * Serves object uploads and downloads for a development backend, keeping each object as a row of
 * the `objects` table in `store.db`. `handle_storage` splits the path segments into a bucket and
 * an object name and passes them to `upload` or `download`. Those take `store.mutex`, identify the
 * caller and run their refusals in a fixed order before touching the table. Refusals from
 * `storage_error` go out as HTTP 400 with the intended status as text in the body; unknown routes
 * get a real 404. `put_object` writes a row directly and expects its caller to hold the mutex.
 */
#include "devbackend/storage_service.hpp"

#include "devbackend/crypto.hpp"

#include <algorithm>

namespace ostrilo::devbackend {

namespace {

using ordered_json = nlohmann::ordered_json;

// Applies when an upload names no cache control, to every direct write by `put_object`, and as the
// multipart default until a `cacheControl` field overrides it.
constexpr const char* default_cache_control = "max-age=3600";

// The HTTP status is always 400, and `status` only fills `statusCode` as text, so a missing object
// reads as {"statusCode":"404",...} inside a 400 reply.
Reply storage_error(std::string_view status, std::string_view error, std::string_view message)
{
    ordered_json body;
    body["statusCode"] = status;
    body["error"] = error;
    body["message"] = message;
    return json_reply(400, body);
}

Reply object_not_found() { return storage_error("404", "not_found", "Object not found"); }

Reply policy_refusal() { return storage_error("403", "Unauthorized", "new row violates row-level security policy"); }

// Unlike `storage_error`, this answers with a real HTTP 404 and a numeric `statusCode`, and echoes
// the method and path of the request.
Reply route_not_found(const Call& call)
{
    ordered_json body;
    body["message"] = "Route " + call.request.method + ":" + call.path + " not found";
    body["error"] = "Not Found";
    body["statusCode"] = 404;
    return json_reply(404, body);
}

// The hosted service takes only names made of these characters (a safe subset of what S3
// allows); anything else, every character outside ASCII among them, is an invalid key.
bool valid_key(std::string_view name)
{
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_/!-.*'() &$@=;:+,?").find(c) != std::string_view::npos;
    });
}

// The policy of the bucket: the first folder of the name is the caller's id. A name without a
// folder belongs to nobody.
bool owns(const Caller& caller, std::string_view name)
{
    if (caller.state != TokenState::valid) return false;
    std::size_t slash = name.find('/');
    return slash != std::string_view::npos && name.substr(0, slash) == caller.user_id;
}

// Only a token that was presented but is bad is refused here; an anonymous caller passes and is
// then refused by `owns`, which needs a valid state.
std::optional<Reply> token_refusal(const Caller& caller)
{
    switch (caller.state) {
    case TokenState::expired: return storage_error("400", "InvalidJWT", "jwt expired");
    case TokenState::malformed: return storage_error("400", "InvalidJWT", "jwt malformed");
    case TokenState::unknown: return storage_error("400", "InvalidJWT", "invalid signature");
    case TokenState::anonymous:
    case TokenState::valid: break;
    }
    return std::nullopt;
}

// From `first` = 4, the segments [storage, v1, object, snapshots, u1, a.json] give "u1/a.json"; a
// `first` at or past the end gives an empty name.
std::string join_name(const std::vector<std::string>& segments, std::size_t first)
{
    std::string name;
    for (std::size_t i = first; i < segments.size(); ++i) {
        if (i > first) name += '/';
        name += segments[i];
    }
    return name;
}

struct Upload {
    std::string bytes;
    std::string content_type;
    std::string cache_control;
};

// The object's content: the whole body, or the file part of a multipart form as browsers and
// the official client send it.
Upload read_upload(const Call& call)
{
    const auto& request = call.request;
    if (request.is_multipart_form_data()) {
        Upload upload{.cache_control = default_cache_control};
        const httplib::MultipartFormData* file = nullptr;
        // A `cacheControl` field is taken as seconds, so "60" becomes "max-age=60". The file is
        // the first part, in the order of `request.files`, that has a filename or an empty field
        // name; without one, the object is stored empty.
        for (const auto& [name, part] : request.files) {
            if (name == "cacheControl") upload.cache_control = "max-age=" + part.content;
            else if (!file && (!part.filename.empty() || name.empty())) file = &part;
        }
        if (file) {
            upload.bytes = file->content;
            upload.content_type = file->content_type.empty() ? "application/octet-stream" : file->content_type;
        } else {
            upload.content_type = "application/octet-stream";
        }
        return upload;
    }
    std::string content_type = call.header("Content-Type");
    std::string cache_control = call.header("Cache-Control");
    return Upload{.bytes = request.body,
                  .content_type = content_type.empty() ? "application/octet-stream" : content_type,
                  .cache_control = cache_control.empty() ? default_cache_control : cache_control};
}

Reply upload(Store& store, const Call& call, const std::string& bucket, const std::string& name)
{
    // The lock is held across identification and all table work, so no other request runs between
    // the existence check and the insert.
    std::lock_guard lock(store.mutex);
    Caller caller = identify(store, call);
    if (auto refusal = token_refusal(caller)) return *refusal;
    // Token errors come first, then key, bucket, method and ownership, so an invalid key in
    // someone else's folder reports InvalidKey rather than a policy refusal.
    if (!valid_key(name)) return storage_error("400", "InvalidKey", "Invalid key: " + name);
    if (bucket != snapshot_bucket) return storage_error("404", "Bucket not found", "Bucket not found");
    if (call.request.method == "PUT") {
        // Replacing needs an update policy, which the bucket does not have.
        return policy_refusal();
    }
    // For caller id "u1", "u1/a.json" passes, while "u2/a.json" and "a.json" get the policy
    // refusal.
    if (!owns(caller, name)) return policy_refusal();

    auto existing = store.db.prepare("SELECT 1 FROM objects WHERE bucket = ?1 AND name = ?2");
    existing.bind_text(1, bucket).bind_text(2, name);
    // An existing name is never overwritten: a request for upsert gets the refusal an update would
    // meet, any other request gets 409 Duplicate.
    if (existing.step()) {
        if (call.header("x-upsert") == "true") return policy_refusal();
        return storage_error("409", "Duplicate", "The resource already exists");
    }

    Upload content = read_upload(call);
    std::string id = crypto::random_uuid();
    // `download` reads back the MD5 hex of the bytes as the etag and `store.next_created_at()` as
    // Last-Modified.
    auto stmt = store.db.prepare(
        "INSERT INTO objects (id, bucket, name, owner, content_type, cache_control, data, etag, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    stmt.bind_text(1, id)
        .bind_text(2, bucket)
        .bind_text(3, name)
        .bind_text(4, caller.user_id)
        .bind_text(5, content.content_type)
        .bind_text(6, content.cache_control)
        .bind_blob(7, content.bytes)
        .bind_text(8, crypto::md5_hex(content.bytes))
        .bind_int(9, store.next_created_at());
    if (auto done = stmt.done(); !done) return storage_error("500", "internal", done.error().message());

    ordered_json body;
    body["Id"] = id;
    body["Key"] = bucket + "/" + name;
    return json_reply(200, body);
}

Reply download(Store& store, const Call& call, const std::string& bucket, const std::string& name)
{
    std::lock_guard lock(store.mutex);
    Caller caller = identify(store, call);
    if (auto refusal = token_refusal(caller)) return *refusal;
    // A foreign bucket or another user's folder answers exactly like a missing object, so the
    // reply does not show whether that object exists.
    if (bucket != snapshot_bucket || !owns(caller, name)) return object_not_found();
    auto stmt = store.db.prepare(
        "SELECT data, content_type, cache_control, etag, created_at FROM objects WHERE bucket = ?1 AND name = ?2");
    stmt.bind_text(1, bucket).bind_text(2, name);
    if (!stmt.step()) return object_not_found();
    Reply reply{.status = 200, .body = stmt.text(0), .content_type = stmt.text(1)};
    reply.headers.emplace_back("Cache-Control", stmt.text(2));
    reply.headers.emplace_back("ETag", "\"" + stmt.text(3) + "\"");
    reply.headers.emplace_back("Last-Modified", http_date(stmt.integer(4)));
    return reply;
}

} // namespace

Reply handle_storage(Store& store, const Call& call)
{
    const auto& s = call.segments;
    const std::string& method = call.request.method;
    // Segments begin "storage", "v1", so s[2] must be "object" and s[3] must exist.
    if (s.size() < 4 || s[2] != "object") return route_not_found(call);
    if (method == "GET" || method == "HEAD") {
        // GET object/<bucket>/<name> and object/authenticated/<bucket>/<name> read the same way;
        // object/public/... serves public buckets only, and the one bucket is private.
        if (s[3] == "public") return object_not_found();
        // For /storage/v1/object/authenticated/snapshots/u1/a.json, the bucket is s[4] "snapshots"
        // and the name is "u1/a.json"; without "authenticated" the bucket is s[3]. A bucket with
        // nothing after it is an unknown route.
        std::size_t bucket_index = s[3] == "authenticated" ? 4 : 3;
        if (s.size() <= bucket_index + 1) return route_not_found(call);
        return download(store, call, s[bucket_index], join_name(s, bucket_index + 1));
    }
    if (method == "POST" || method == "PUT") {
        // Uploads always take the bucket from s[3], so at least one name segment must follow it.
        if (s.size() < 5) return route_not_found(call);
        return upload(store, call, s[3], join_name(s, 4));
    }
    return route_not_found(call);
}

Result<void> put_object(Store& store, std::string_view bucket, std::string_view name, std::string_view bytes,
                        std::string_view content_type)
{
    // Deleting any row of the same name first turns the insert into a replace; with the mutex
    // held, no request sees the gap between the two statements.
    auto remove = store.db.prepare("DELETE FROM objects WHERE bucket = ?1 AND name = ?2");
    remove.bind_text(1, bucket).bind_text(2, name);
    if (auto done = remove.done(); !done) return done;
    // The owner is the name's first folder, so "u1/a.json" belongs to "u1", and a name without '/'
    // gets an empty owner.
    std::size_t slash = name.find('/');
    auto stmt = store.db.prepare(
        "INSERT INTO objects (id, bucket, name, owner, content_type, cache_control, data, etag, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    stmt.bind_text(1, crypto::random_uuid())
        .bind_text(2, bucket)
        .bind_text(3, name)
        .bind_text(4, slash == std::string_view::npos ? std::string_view() : name.substr(0, slash))
        .bind_text(5, content_type)
        .bind_text(6, default_cache_control)
        .bind_blob(7, bytes)
        .bind_text(8, crypto::md5_hex(bytes))
        .bind_int(9, store.next_created_at());
    return stmt.done();
}

} // namespace ostrilo::devbackend
