/*
 * Runs the local HTTP server that fronts the authentication, REST and storage handlers, plus an
 * admin surface for tests. start checks the options, opens the SQLite store (a file in the data
 * folder, or memory) and creates its tables, then builds the Impl, which binds a loopback port and
 * serves from a background thread. Each request is parsed and then either answered by the admin
 * routes, or recorded, matched against injected faults and routed by its first two path segments
 * after the apikey check. Faults and the request log each have their own mutex, the store's
 * settings are atomics, and stop wakes any pending fault delay before shutting the server down.
 */
#include "devbackend/devbackend.hpp"

#include "devbackend/auth_service.hpp"
#include "devbackend/common.hpp"
#include "devbackend/crypto.hpp"
#include "devbackend/rest_service.hpp"
#include "devbackend/storage_service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <thread>

namespace ostrilo::devbackend {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* loopback = "127.0.0.1";
// Request bodies over 64 MiB are refused by the HTTP library before handle runs.
constexpr std::size_t max_payload = 64u * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b)
{
    // Case-insensitive for ASCII; bytes pass through unsigned char so values above 127 remain
    // valid arguments to tolower.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

Reply gateway_error(int status, std::string_view message)
{
    // The error body is {"message": ...} sent with the JSON content type.
    ordered_json body;
    body["message"] = message;
    return json_reply(status, body);
}

int port_of(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    // Other address families answer -1, which no request port equals.
    return -1;
}

// The HTTP library does not hand its socket to handlers, so the connection of a request is
// found among the process's descriptors by its two ports and shut down: the client then sees
// the connection close with no answer at all.
void drop_connection(const httplib::Request& request)
{
    // Descriptors that are not connected sockets fail getsockname or getpeername and are skipped.
    auto matches = [&](int fd) {
        sockaddr_storage local{}, peer{};
        socklen_t local_size = sizeof local, peer_size = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0) return false;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) return false;
        return port_of(local) == request.local_port && port_of(peer) == request.remote_port;
    };
    std::vector<int> candidates;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            if (std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) candidates.push_back(std::atoi(entry->d_name));
        closedir(dir);
    } else {
        // Without /proc, every descriptor below 4096 is tried instead.
        for (int fd = 0; fd < 4096; ++fd) candidates.push_back(fd);
    }
    for (int fd : candidates) {
        if (matches(fd)) {
            // shutdown rather than close ends both directions for the client while leaving the
            // descriptor itself to the HTTP library.
            shutdown(fd, SHUT_RDWR);
            return;
        }
    }
}

std::optional<std::string> fault_from_json(const nlohmann::json& in, Fault& fault)
{
    // Only keys that are present overwrite the caller's Fault fields; a value of the wrong JSON
    // type throws and is reported as "bad fault: ...".
    if (!in.is_object()) return "a fault is a JSON object";
    try {
        if (in.contains("method")) fault.method = in.at("method").get<std::string>();
        if (in.contains("path_prefix")) fault.path_prefix = in.at("path_prefix").get<std::string>();
        if (in.contains("status")) fault.status = in.at("status").get<int>();
        if (in.contains("body")) fault.body = in.at("body").get<std::string>();
        if (in.contains("content_type")) fault.content_type = in.at("content_type").get<std::string>();
        if (in.contains("headers"))
            for (const auto& [name, value] : in.at("headers").items()) fault.headers.emplace_back(name, value.get<std::string>());
        if (in.contains("delay_ms")) fault.delay_ms = in.at("delay_ms").get<int>();
        if (in.contains("drop_connection")) fault.drop_connection = in.at("drop_connection").get<bool>();
        if (in.contains("truncate_body")) fault.truncate_body = in.at("truncate_body").get<bool>();
        if (in.contains("times")) fault.times = in.at("times").get<int>();
    } catch (const nlohmann::json::exception& error) {
        return std::string("bad fault: ") + error.what();
    }
    // Status 0 means the fault sends no reply of its own; any other value must have three digits.
    if (fault.status != 0 && (fault.status < 100 || fault.status > 999)) return "status must be 100 to 999 (or 0)";
    if (fault.delay_ms < 0 || fault.times < 0) return "delay_ms and times must not be negative";
    return std::nullopt;
}

} // namespace

// Answers the first header whose name matches regardless of case, or empty text when none does, as
// Call::header does.
std::string RecordedRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return value;
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Owns the server, its thread, the store and the lists of faults and recorded requests; every
// DevBackend method forwards here.
class DevBackend::Impl {
public:
    Impl(Options options, Database database) : m_options(std::move(options)), m_store(std::move(database))
    {
        m_store.publishable_key = m_options.publishable_key;
        // A non-positive iteration count becomes 1, so 0 or -5 both hash with a single PBKDF2
        // round.
        m_store.password_iterations = std::max(1, m_options.password_iterations);
        m_store.email_confirmation = m_options.email_confirmation;
        // Kept as whole seconds in an atomic so admin requests and the setters can change it while
        // requests run.
        m_store.token_lifetime_seconds = m_options.token_lifetime.count();
    }

    ~Impl() { stop(); }

    Result<void> listen()
    {
        // One handler serves every method and path; routing happens in handle, not in the library.
        auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); };
        // [\s\S]* matches any target, newlines included.
        const std::string any = R"([\s\S]*)";
        m_server.Get(any, handler).Post(any, handler).Put(any, handler).Patch(any, handler).Delete(any, handler);
        // The library's default also sets SO_REUSEPORT, which lets a second server bind a port
        // that one is listening on and then share its requests at random. Only SO_REUSEADDR here,
        // so a taken port is reported, and a port just freed can be bound again at once.
        m_server.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        // Idle keep-alive connections close after 2 seconds.
        m_server.set_keep_alive_timeout(2);
        m_server.set_payload_max_length(max_payload);
        // A handler that throws becomes a 500 JSON reply carrying the exception's message, or
        // "unknown error" when it is not a std::exception.
        m_server.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                if (error) std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            write(response, gateway_error(500, "internal error: " + what), false);
        });

        // Port 0 asks the library for a free port and keeps the one it chose; a fixed port that
        // cannot be bound leaves m_port at -1.
        if (m_options.port == 0) m_port = m_server.bind_to_any_port(loopback);
        else m_port = m_server.bind_to_port(loopback, m_options.port) ? m_options.port : -1;
        if (m_port <= 0)
            return fail("cannot listen on " + std::string(loopback) + ":" + std::to_string(m_options.port) +
                        " (the port is taken or not allowed)");
        m_store.issuer = url() + "/auth/v1";
        // Serving runs on its own thread so start can return to its caller.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // `stop` does nothing until the server runs, so wait for that before handing it out.
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    }

    void stop()
    {
        {
            // m_stopping is set under the wait mutex and never cleared, so a delay already waiting
            // wakes now and any later delay returns at once.
            std::lock_guard lock(m_wait_mutex);
            m_stopping = true;
        }
        m_wait.notify_all();
        // A server that never started has no thread, so stop can run from the destructor after an
        // explicit call without joining twice.
        if (m_thread.joinable()) {
            m_server.stop();
            m_thread.join();
        }
    }

    // Before a successful listen this reads port -1.
    std::string url() const { return "http://" + std::string(loopback) + ":" + std::to_string(m_port); }

    void inject_fault(Fault fault)
    {
        std::lock_guard lock(m_faults_mutex);
        m_faults.push_back(std::move(fault));
    }

    void clear_faults()
    {
        std::lock_guard lock(m_faults_mutex);
        m_faults.clear();
    }

    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_log_mutex);
        // Returns a copy so callers read it without holding the log lock.
        return m_log;
    }

    void clear_requests()
    {
        std::lock_guard lock(m_log_mutex);
        m_log.clear();
    }

    Options m_options;
    Store m_store;
    int m_port = -1;

private:
    static void write(httplib::Response& response, const Reply& reply, bool truncate)
    {
        // Fault headers or service headers are set before the body.
        response.status = reply.status;
        for (const auto& [name, value] : reply.headers) response.set_header(name, value);
        if (truncate) {
            // Announce the whole length, send half, then fail the write: the client gets the
            // status and headers and then a connection that closes in the middle of the body.
            auto body = std::make_shared<std::string>(reply.body);
            // At least one byte is announced, so even an empty body is cut short: 1 byte promised,
            // none sent.
            std::size_t length = std::max<std::size_t>(body->size(), 1);
            response.set_content_provider(
                length, reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
                [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // With a 10-byte body the provider writes bytes 0 to 4 and answers false,
                    // which ends the response mid-body.
                    std::size_t half = body->size() / 2;
                    if (offset < half) sink.write(body->data() + offset, half - offset);
                    return false;
                });
            return;
        }
        // Without a content type the body is set directly, so no Content-Type header is added for
        // it.
        if (reply.content_type.empty()) response.body = reply.body;
        else response.set_content(reply.body, reply.content_type.c_str());
    }

    // The first fault left for this request, counted as used.
    std::optional<Fault> take_fault(const httplib::Request& request)
    {
        std::lock_guard lock(m_faults_mutex);
        for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
            // An empty method matches any request; otherwise methods compare regardless of case.
            if (!it->method.empty() && !iequals(it->method, request.method)) continue;
            // The prefix is tested against the raw target, query string included, so "/rest" also
            // matches "/rest/v1/x?y=1".
            if (!request.target.starts_with(it->path_prefix)) continue;
            Fault fault = *it;
            // times counts remaining uses: 2 lets two requests take the fault before it is erased,
            // while 0 is never decremented and the fault stays until cleared.
            if (it->times > 0 && --it->times == 0) m_faults.erase(it);
            return fault;
        }
        return std::nullopt;
    }

    // Waits, unless the server stops first.
    void delay(int milliseconds)
    {
        std::unique_lock lock(m_wait_mutex);
        // The predicate ends the wait early when a stop arrives and guards against spurious
        // wakeups.
        m_wait.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_stopping; });
    }

    void record(const httplib::Request& request)
    {
        // Method, raw target, body and received headers are kept, headers in the order the library
        // lists them.
        RecordedRequest entry{.method = request.method, .target = request.target, .body = request.body};
        for (const auto& [name, value] : request.headers) {
            // The HTTP library adds these to what it received; they were not sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
            entry.headers.emplace_back(name, value);
        }
        std::lock_guard lock(m_log_mutex);
        m_log.push_back(std::move(entry));
    }

    void handle(const httplib::Request& request, httplib::Response& response)
    {
        Call call = parse_call(request);
        // Admin routes exist only when an admin token is set; admin calls neither consume nor
        // trigger faults and never appear in the log.
        if (!m_options.admin_token.empty() && !call.segments.empty() && call.segments[0] == "__admin") {
            write(response, admin(call), false);
            return;
        }
        if (m_options.record_requests) record(request);
        // A fault is used up here even when it only delays or truncates.
        std::optional<Fault> fault = take_fault(request);
        if (fault) {
            // The delay comes first, so one fault can wait and then drop the connection or answer.
            if (fault->delay_ms > 0) delay(fault->delay_ms);
            if (fault->drop_connection) {
                drop_connection(request);
                // The connection is already shut down, so the client never receives this status.
                response.status = 500;
                return;
            }
            if (fault->status != 0) {
                Reply reply{.status = fault->status,
                            .body = fault->body,
                            .content_type = fault->body.empty() && !fault->truncate_body ? "" : fault->content_type,
                            .headers = fault->headers};
                write(response, reply, fault->truncate_body);
                return;
            }
        }
        // A fault with status 0 and no drop lets the real service answer, truncated if the fault
        // asks for it.
        write(response, route(call), fault && fault->truncate_body);
    }

    Reply route(const Call& call)
    {
        const auto& s = call.segments;
        // The first two decoded segments pick the service, so /rest/v1/items gives "rest" and
        // "v1"; any other path gets a gateway 404.
        bool known = s.size() >= 2 && s[1] == "v1" && (s[0] == "auth" || s[0] == "rest" || s[0] == "storage");
        if (!known) return gateway_error(404, "no Route matched with those values");
        // The gateway in front of the services: every route needs the publishable key.
        if (!call.has_header("apikey")) return gateway_error(401, "No API key found in request");
        if (!crypto::equal_constant_time(call.header("apikey"), m_store.publishable_key))
            return gateway_error(401, "Invalid API key");
        if (s[0] == "auth") return handle_auth(m_store, call);
        if (s[0] == "rest") return handle_rest(m_store, call);
        return handle_storage(m_store, call);
    }

    ordered_json settings_json() const
    {
        ordered_json out;
        // Each atomic is read on its own; the three values are not taken as one snapshot.
        out["email_confirmation"] = m_store.email_confirmation.load();
        out["email_rate_limited"] = m_store.email_rate_limited.load();
        out["token_lifetime_seconds"] = m_store.token_lifetime_seconds.load();
        return out;
    }

    // POST /__admin/faults (a fault object or an array of them), DELETE /__admin/faults,
    // GET and POST /__admin/settings.
    Reply admin(const Call& call)
    {
        // The header must be exactly "Bearer " followed by the token, with the scheme spelled in
        // this case.
        std::string expected = "Bearer " + m_options.admin_token;
        if (!crypto::equal_constant_time(call.header("Authorization"), expected))
            return gateway_error(401, "Invalid admin token");
        const std::string& method = call.request.method;
        // Only /__admin/<what>, with exactly two segments, reaches a route; deeper paths fall
        // through to the 404.
        std::string what = call.segments.size() == 2 ? call.segments[1] : "";
        if (what == "faults" && method == "DELETE") {
            clear_faults();
            return json_reply(200, {{"faults", 0}});
        }
        if (what == "faults" && method == "POST") {
            // Parsing without exceptions marks bad JSON as discarded instead of throwing.
            nlohmann::json body = nlohmann::json::parse(call.request.body, nullptr, false);
            if (body.is_discarded()) return gateway_error(400, "the body is not JSON");
            std::vector<Fault> faults;
            // A single object is wrapped as a one-item array; every item is checked before any is
            // added, so one bad item adds none.
            for (const auto& item : body.is_array() ? body : nlohmann::json::array({body})) {
                Fault fault;
                if (auto problem = fault_from_json(item, fault)) return gateway_error(400, *problem);
                faults.push_back(std::move(fault));
            }
            std::lock_guard lock(m_faults_mutex);
            for (auto& fault : faults) m_faults.push_back(std::move(fault));
            // Answers the total number of pending faults, not just the number added.
            return json_reply(200, {{"faults", m_faults.size()}});
        }
        if (what == "settings" && method == "GET") return json_reply(200, settings_json());
        if (what == "settings" && method == "POST") {
            nlohmann::json body = nlohmann::json::parse(call.request.body, nullptr, false);
            if (!body.is_object()) return gateway_error(400, "the body is not a JSON object");
            // An absent key leaves its setting alone; a present non-boolean value is refused.
            auto flag = [&](const char* key, std::atomic<bool>& target) -> bool {
                if (!body.contains(key)) return true;
                if (!body[key].is_boolean()) return false;
                target = body[key].get<bool>();
                return true;
            };
            if (!flag("email_confirmation", m_store.email_confirmation) ||
                !flag("email_rate_limited", m_store.email_rate_limited))
                return gateway_error(400, "email_confirmation and email_rate_limited are booleans");
            if (body.contains("token_lifetime_seconds")) {
                // 0 is allowed; negative or non-integer values are refused.
                if (!body["token_lifetime_seconds"].is_number_integer() || body["token_lifetime_seconds"].get<std::int64_t>() < 0)
                    return gateway_error(400, "token_lifetime_seconds is a whole number of seconds, 0 or more");
                m_store.token_lifetime_seconds = body["token_lifetime_seconds"].get<std::int64_t>();
            }
            return json_reply(200, settings_json());
        }
        return gateway_error(404, "no Route matched with those values");
    }

    httplib::Server m_server;
    std::thread m_thread;

    std::mutex m_wait_mutex;
    std::condition_variable m_wait;
    bool m_stopping = false;

    std::mutex m_faults_mutex;
    std::vector<Fault> m_faults;

    mutable std::mutex m_log_mutex;
    std::vector<RecordedRequest> m_log;
};

Result<std::unique_ptr<DevBackend>> DevBackend::start(Options options)
{
    // An empty publishable key is refused, so the apikey comparison in route can never accept an
    // empty header.
    if (options.publishable_key.empty()) return fail("a publishable key is required");
    if (options.port < 0 || options.port > 65535) return fail("the port must be 0 to 65535");
    std::string database_path;
    if (!options.data_dir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(options.data_dir, error);
        if (error) return fail("cannot create the data folder " + options.data_dir.string() + ": " + error.message());
        // Without a data folder the database path stays empty and the data lives only in memory.
        database_path = (options.data_dir / "devbackend.sqlite3").string();
    }
    auto database = Database::open(database_path);
    if (!database) return std::unexpected(database.error());
    if (!database_path.empty()) {
        // The file holds password hashes; SQLite gives its journal files the same mode.
        std::error_code ignored;
        // Sets the mode to owner read and write only, replacing all other bits; a failure here is
        // ignored.
        std::filesystem::permissions(database_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ignored);
    }
    if (!database_path.empty()) {
        // WAL and NORMAL synchronisation apply only to a file; an in-memory database skips them.
        if (auto wal = database->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"); !wal)
            return fail_wrapped("cannot set up the database " + database_path, wal.error());
    }
    if (auto created = create_tables(*database); !created)
        return fail_wrapped("cannot set up the database " + (database_path.empty() ? "in memory" : database_path),
                            created.error());

    // Options and the open connection move into Impl; if listen fails, Impl's destructor runs stop
    // and the connection closes with it.
    auto impl = std::make_unique<Impl>(std::move(options), std::move(*database));
    if (auto listening = impl->listen(); !listening) return std::unexpected(listening.error());
    return std::unique_ptr<DevBackend>(new DevBackend(std::move(impl)));
}

DevBackend::DevBackend(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

DevBackend::~DevBackend() = default;

int DevBackend::port() const { return m_impl->m_port; }

std::string DevBackend::url() const { return m_impl->url(); }

const std::string& DevBackend::publishable_key() const { return m_impl->m_options.publishable_key; }

void DevBackend::stop() { m_impl->stop(); }

void DevBackend::inject_fault(Fault fault) { m_impl->inject_fault(std::move(fault)); }

void DevBackend::clear_faults() { m_impl->clear_faults(); }

void DevBackend::set_email_confirmation(bool on) { m_impl->m_store.email_confirmation = on; }

void DevBackend::set_email_rate_limited(bool on) { m_impl->m_store.email_rate_limited = on; }

void DevBackend::set_token_lifetime(std::chrono::seconds lifetime)
{
    // A negative lifetime is clamped to 0.
    m_impl->m_store.token_lifetime_seconds = std::max<std::int64_t>(0, lifetime.count());
}

std::vector<RecordedRequest> DevBackend::requests() const { return m_impl->requests(); }

void DevBackend::clear_requests() { m_impl->clear_requests(); }

Result<TestUser> DevBackend::create_user(std::string email, std::string_view password)
{
    // Copies the new user's id, email and both tokens out of the session that
    // create_confirmed_user returns.
    auto session = create_confirmed_user(m_impl->m_store, std::move(email), password);
    if (!session) return std::unexpected(session.error());
    return TestUser{.id = session->user_id,
                    .email = session->email,
                    .access_token = session->access_token,
                    .refresh_token = session->refresh_token};
}

Result<void> DevBackend::put_object(std::string_view name, std::string_view bytes, std::string_view content_type)
{
    // The store mutex is held for the write, as every use of the database requires.
    std::lock_guard lock(m_impl->m_store.mutex);
    return devbackend::put_object(m_impl->m_store, snapshot_bucket, name, bytes, content_type);
}

} // namespace ostrilo::devbackend
