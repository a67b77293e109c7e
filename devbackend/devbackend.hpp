#pragma once

#include "core/error.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The local stand-in of the hosted Supabase backend: an HTTP server on 127.0.0.1 that answers
// the application's authentication, REST and storage requests the way the hosted project does,
// with its statuses, error bodies and ownership rules. Tests start it in-process on a free port;
// `ostrilo-devbackend` runs the same server as a program.
//
// All member functions are thread-safe; the server answers on its own threads.
namespace ostrilo::devbackend {

struct Options {
    // Folder of the SQLite database (created when missing). Empty keeps everything in memory,
    // which suits tests.
    std::filesystem::path data_dir;
    // The value the header `apikey` must carry on every request.
    std::string publishable_key;
    // 0 picks a free port.
    int port = 0;
    // When not empty, enables the routes under /__admin/ for callers that send
    // `Authorization: Bearer <admin_token>` (faults and switches from outside the process).
    std::string admin_token;
    // Sign-up then answers a user without a session, and password log-in refuses the address
    // with `email_not_confirmed` (nothing here ever confirms it).
    bool email_confirmation = false;
    // Lifetime of access tokens; 0 issues tokens that have expired already (the official JS
    // client reads such an answer, `expires_in` 0, as having no session).
    std::chrono::seconds token_lifetime{3600};
    // PBKDF2 rounds for new password hashes. Tests that sign up many users may lower it.
    int password_iterations = 600000;
    // Keeps every request (headers and body included) for `requests()`. Off by default: the
    // log holds passwords and tokens as sent.
    bool record_requests = false;
};

// A canned misbehaviour for the requests it matches, checked before anything else; the first
// matching fault that is left applies.
struct Fault {
    std::string method;      // "GET", "POST", ...; empty matches every method
    std::string path_prefix; // matched against the request target as sent: path and query, not decoded
    int status = 0;          // the status to answer; 0 answers as usual (after the delay, if any)
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers; // further headers, e.g. a Location
    int delay_ms = 0;             // waits this long before answering (or dropping)
    bool drop_connection = false; // closes the connection without answering
    bool truncate_body = false;   // sends the headers and only part of the body, then closes
    int times = 0;                // how many requests it applies to; 0 means every one until cleared
};

// One request as the server received it (see Options::record_requests).
struct RecordedRequest {
    std::string method;
    std::string target; // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers; // ordered by name, not as sent
    std::string body;

    // The first value of a header, names compared without regard to case; "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// A signed-in user made by `create_user`.
struct TestUser {
    std::string id;
    std::string email;
    std::string access_token;
    std::string refresh_token;
};

class DevBackend {
public:
    // Opens the data, binds 127.0.0.1:<port> and starts answering. Fails when the port is taken
    // or the data folder cannot be used.
    static Result<std::unique_ptr<DevBackend>> start(Options options);

    ~DevBackend(); // stops
    DevBackend(const DevBackend&) = delete;
    DevBackend& operator=(const DevBackend&) = delete;

    int port() const;
    std::string url() const; // "http://127.0.0.1:<port>", without a trailing slash
    const std::string& publishable_key() const;

    // Stops answering and waits for requests in progress (a delayed one is cut short).
    void stop();

    void inject_fault(Fault fault);
    void clear_faults();

    void set_email_confirmation(bool on);
    // Sign-up answers 429 `over_email_send_rate_limit` while on.
    void set_email_rate_limited(bool on);
    // Applies to tokens issued from now on.
    void set_token_lifetime(std::chrono::seconds lifetime);

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // Creates a confirmed user and signs it in, without a request.
    Result<TestUser> create_user(std::string email, std::string_view password);
    // Stores an object in the bucket `snapshots` under `name` (e.g. "<user id>/mac/x.json"),
    // bypassing the upload's name and ownership rules, so tests can hold names that an upload
    // refuses (such as non-ASCII ones). Replaces an object of the same name.
    Result<void> put_object(std::string_view name, std::string_view bytes,
                            std::string_view content_type = "application/json");

    class Impl;

private:
    explicit DevBackend(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace ostrilo::devbackend
