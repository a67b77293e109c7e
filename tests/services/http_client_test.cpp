/*
 * Tests http::Client directly against local servers: RawServer scripts raw responses and records
 * the raw requests, httplib serves TLS, and environment variables steer proxy use. The send helper
 * builds a fresh Client on the runtime's executor for each request and returns its Result, so each
 * test checks either the Response fields (status, success(), text(), bytes(), body_error) or the
 * exact error text. The last two tests spawn several coroutines on one executor to show that
 * waiting for an answer frees the worker thread and that one Client can carry many requests at
 * once.
 */
#include "core/http.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "http_raw_server.hpp"
#include "support/fixtures.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>

using namespace ostrilo;
using namespace ostrilo::testing;
namespace asio = boost::asio;

namespace {

// Sends one request through a client of its own.
Result<http::Response> send(Runtime& runtime, http::Request request)
{
    // The request becomes a coroutine parameter, so the frame owns it while the send is awaited.
    return run_task(runtime, [](http::Request request) -> asio::awaitable<Result<http::Response>> {
        http::Client client(co_await asio::this_coro::executor);
        co_return co_await client.send(std::move(request));
    }(std::move(request)));
}

// Shorthand for a GET without a body; the other Request fields keep their defaults.
http::Request get(std::string url) { return http::Request{.method = http::Method::get, .url = std::move(url)}; }

// Names only, in arrival order, to check the order in which the client sends its headers.
std::vector<std::string> header_names(const RawRequest& request)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) names.push_back(name);
    return names;
}

} // namespace

// ---- statuses ----------------------------------------------------------------------------------

struct StatusCase {
    int status;
    bool success;
    std::string_view text;
};
// success() is true only for 200 through 299; status_text pairs the code with its reason phrase
// and falls back to "<unknown status code>" for codes without one, even inside the success range.
constexpr StatusCase status_cases[] = {
    {200, true, "200 OK"},
    {204, true, "204 No Content"},
    {299, true, "299 <unknown status code>"},
    {300, false, "300 Multiple Choices"},
    {401, false, "401 Unauthorized"},
    {404, false, "404 Not Found"},
    {422, false, "422 Unprocessable Content"},
    {500, false, "500 Internal Server Error"},
    {599, false, "599 <unknown status code>"},
};

TEST(HttpClient, OnlyTwoHundredToTwoNinetyNineIsSuccess)
{
    RawServer server([](const RawRequest& request) -> std::optional<std::string> {
        // The path is the status number after its leading slash, so /404 answers 404.
        int status = std::stoi(request.target.substr(1));
        // The server's own reason phrase is not what the client reports.
        return raw_response(status, "Whatever", {}, status == 204 ? "" : "body");
    });
    // Two worker threads for the runtime, while each request still runs on its own client.
    Runtime runtime(2);
    for (const auto& c : status_cases) {
        auto response = send(runtime, get(server.url() + "/" + std::to_string(c.status)));
        ASSERT_TRUE(response) << c.status << ": " << response.error().message();
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->success(), c.success) << c.status;
        EXPECT_EQ(http::status_text(c.status), c.text);
        // text() is dereferenced directly, and the 204 answer carries an empty body.
        EXPECT_EQ(*response->text(), c.status == 204 ? "" : "body") << c.status;
    }
    EXPECT_EQ(http::status_text(199), "199 <unknown status code>");
}

TEST(HttpClient, FollowsRedirectsAndKeepsOnlyTheFinalAnswer)
{
    RawServer other([](const RawRequest&) -> std::optional<std::string> { return raw_response(201, "Created", {}, "elsewhere"); });
    // Answers redirects by path; any other path echoes the method and body it received so the
    // final request can be inspected.
    RawServer server([&other](const RawRequest& request) -> std::optional<std::string> {
        if (request.target == "/found") return raw_response(302, "Found", {{"Location", "/final"}}, "redirect body");
        if (request.target == "/temporary") return raw_response(307, "Temporary Redirect", {{"Location", "/final"}}, "");
        if (request.target == "/see-other") return raw_response(303, "See Other", {{"Location", "/final"}}, "");
        if (request.target == "/away") return raw_response(301, "Moved Permanently", {{"Location", other.url() + "/x"}}, "");
        // Redirects to itself endlessly, so the client must stop at its redirect limit.
        if (request.target == "/loop") return raw_response(302, "Found", {{"Location", "/loop"}}, "");
        return raw_response(200, "OK", {}, request.method + " " + request.body);
    });
    Runtime runtime(2);

    // The 302's own body is dropped and only the final 200 comes back; after a GET the redirected
    // request is still a GET with no body.
    auto found = send(runtime, get(server.url() + "/found"));
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->status, 200);
    EXPECT_EQ(found->body, "GET ");

    // 307 repeats the method and the body; 303 turns into a GET without one.
    auto temporary = send(runtime, {.method = http::Method::post, .url = server.url() + "/temporary", .body = "{\"a\":1}"});
    ASSERT_TRUE(temporary);
    EXPECT_EQ(temporary->body, "POST {\"a\":1}");
    auto see_other = send(runtime, {.method = http::Method::post, .url = server.url() + "/see-other", .body = "{}"});
    ASSERT_TRUE(see_other);
    EXPECT_EQ(see_other->body, "GET ");

    // A 301 to a second server is followed across hosts, and that server's status and body are
    // what come back.
    auto away = send(runtime, get(server.url() + "/away"));
    ASSERT_TRUE(away);
    EXPECT_EQ(away->status, 201);
    EXPECT_EQ(away->body, "elsewhere");

    // The loop ends as an error of the sending stage whose message names the URL and mentions
    // redirects.
    auto loop = send(runtime, get(server.url() + "/loop"));
    ASSERT_FALSE(loop);
    EXPECT_NE(loop.error().message().find("error sending request for url (" + server.url() + "/loop)"), std::string::npos)
        << loop.error().message();
    EXPECT_NE(loop.error().message().find("redirects"), std::string::npos) << loop.error().message();
}

// ---- bodies and charsets -----------------------------------------------------------------------

struct CharsetCase {
    std::string_view name;
    std::string bytes;
    std::string_view content_type;
    std::string_view text;
};
// Each case gives raw bytes, a Content-Type and the expected UTF-8 text: with no charset or an
// unknown one the bytes are read as UTF-8 with invalid bytes replaced, charset names match
// whatever their case or quoting, latin-1 is read as windows-1252, a byte-order mark overrides the
// declared charset and is removed, and a value that is not a charset name falls back to UTF-8.
const CharsetCase charset_cases[] = {
    {"no charset", "caf\xC3\xA9", "application/json", "caf\xC3\xA9"},
    {"no header", "a\xFF" "b", "", "a\xEF\xBF\xBD" "b"},
    {"utf-8 spelled otherwise", "caf\xC3\xA9", "text/plain; charset=UTF8", "caf\xC3\xA9"},
    {"latin-1", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
    {"latin-1 is read as windows-1252", "\x80\x9F\xA0\xFF", "text/plain;charset=\"latin1\"", "\xE2\x82\xAC\xC5\xB8\xC2\xA0\xC3\xBF"},
    {"windows-1252 keeps the bytes it has no letter for", "a\x81\x8D\x8F\x90\x9D" "b", "application/json; charset=iso-8859-1",
     "a\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D" "b"},
    {"shift_jis", "\x82\xA0", "text/plain; Charset=Shift_JIS", "\xE3\x81\x82"},
    {"shift_jis cut short", "a\x82", "text/plain; charset=shift_jis", "a\xEF\xBF\xBD"},
    {"utf-16le", std::string("h\0i\0", 4), "application/json; charset=utf-16le", "hi"},
    {"byte-order mark wins", std::string("\xFE\xFF\0h", 4), "text/plain; charset=utf-8", "h"},
    {"utf-8 byte-order mark dropped", "\xEF\xBB\xBF{}", "application/json", "{}"},
    {"unknown charset", "caf\xC3\xA9", "text/plain; charset=x-no-such-thing", "caf\xC3\xA9"},
    {"not a charset name", "caf\xC3\xA9", "text/plain; charset=\"utf-16//IGNORE\"", "caf\xC3\xA9"},
};

TEST(HttpClient, TextIsDecodedByTheCharsetOfItsContentType)
{
    // decode_text is checked on its own first, then through a live response.
    for (const auto& c : charset_cases) EXPECT_EQ(http::decode_text(c.bytes, c.content_type), c.text) << c.name;

    RawServer server([](const RawRequest&) -> std::optional<std::string> {
        return raw_response(200, "OK", {{"Content-Type", "application/json; charset=iso-8859-1"}}, "{\"name\":\"Jos\xE9\"}");
    });
    Runtime runtime(1);
    auto response = send(runtime, get(server.url() + "/"));
    ASSERT_TRUE(response);
    // text() decodes by the response's Content-Type, while bytes() returns the body as received.
    EXPECT_EQ(*response->text(), "{\"name\":\"Jos\xC3\xA9\"}");
    EXPECT_EQ(*response->bytes(), "{\"name\":\"Jos\xE9\"}");
}

TEST(HttpClient, ABodyCutShortIsAnErrorOfTheBodyOnly)
{
    // A nullopt answer sends nothing back; any other path promises 100 bytes and sends ten before
    // closing.
    RawServer server([](const RawRequest& request) -> std::optional<std::string> {
        if (request.target == "/drop") return std::nullopt;
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten b";
    });
    Runtime runtime(1);

    // A short body still yields a Response carrying the status; the failure is kept in body_error
    // and returned by both text() and bytes().
    auto cut = send(runtime, get(server.url() + "/cut"));
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_EQ(cut->status, 503);
    ASSERT_TRUE(cut->body_error);
    ASSERT_FALSE(cut->text());
    EXPECT_TRUE(cut->text().error().message().starts_with("error reading response body from url (" + server.url() + "/cut): "))
        << cut->text().error().message();
    EXPECT_FALSE(cut->bytes());

    // With no answer at all the whole send fails as an error of the sending stage.
    auto dropped = send(runtime, get(server.url() + "/drop"));
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().message().starts_with("error sending request for url (" + server.url() + "/drop): "))
        << dropped.error().message();
}

// ---- what is sent ------------------------------------------------------------------------------

TEST(HttpClient, SendsItsHeadersInOrderAndNoOthersOfItsOwnButProtocolHeaders)
{
    RawServer server([](const RawRequest&) -> std::optional<std::string> { return raw_response(200, "OK", {}, ""); });
    Runtime runtime(1);
    // A 3 MiB body checks that large bodies arrive whole.
    std::string big_body(3 * 1024 * 1024, 'x');
    auto response = send(runtime, {.method = http::Method::post,
                                   .url = server.url() + "/rest/v1/devices",
                                   .headers = {{"apikey", "key"}, {"Authorization", "Bearer "}, {"Prefer", "return=representation"},
                                               {"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}},
                                   .body = big_body});
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_EQ(server.requests().size(), 1u);
    RawRequest seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_TRUE(seen.body == big_body);
    // The client adds only Host and Accept before the caller's headers and Content-Length after
    // them; the caller's headers keep their order, and empty values or a tab inside a value are
    // allowed.
    std::vector<std::string> expected{"Host", "Accept", "apikey", "Authorization", "Prefer", "Content-Type",
                                      "X-Empty", "X-Tab", "Content-Length"};
    EXPECT_EQ(header_names(seen), expected);
    EXPECT_EQ(seen.header("Accept"), "*/*");
    EXPECT_EQ(seen.header("Authorization"), "Bearer ");
    EXPECT_EQ(seen.header("X-Empty"), "");
    EXPECT_EQ(seen.header("X-Tab"), "a\tb");

    // A body without a Content-Type goes out without one.
    ASSERT_TRUE(send(runtime, {.method = http::Method::post, .url = server.url() + "/raw", .body = "a=b"}));
    ASSERT_EQ(server.requests().size(), 2u);
    // header() returns an empty optional when the header is absent.
    EXPECT_FALSE(server.requests()[1].header("Content-Type"));
    EXPECT_EQ(server.requests()[1].body, "a=b");
}

TEST(HttpClient, RefusesHeaderValuesWithControlBytesBeforeSending)
{
    RawServer server([](const RawRequest&) -> std::optional<std::string> { return raw_response(200, "OK", {}, ""); });
    Runtime runtime(1);
    // A newline, a lone CR, a NUL, 0x7f and 0x1b are each refused, unlike the tab in the previous
    // test.
    for (std::string value : {std::string("Bearer a\nb"), std::string("Bearer a\r"), std::string("a\0b", 3), std::string("a\x7f"),
                              std::string("\x1b[0m")}) {
        auto response = send(runtime, {.url = server.url() + "/", .headers = {{"apikey", "k"}, {"Authorization", value}}});
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().message(),
                  "builder error: invalid HTTP header value for `Authorization`: a header value cannot hold a control character");
    }
    // A space in a header name is refused too; only the failure is checked, not its message.
    auto bad_name = send(runtime, {.url = server.url() + "/", .headers = {{"Bad Name", "x"}}});
    ASSERT_FALSE(bad_name);
    // None of the six refused requests opened a connection.
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, EncodesWhatAUrlCannotCarryAndRefusesWhatDoesNotParse)
{
    RawServer server([](const RawRequest&) -> std::optional<std::string> { return raw_response(200, "OK", {}, ""); });
    Runtime runtime(1);
    // Spaces, quotes, angle brackets, apostrophes and non-ASCII bytes are percent-encoded in path
    // and query, and the fragment is not sent.
    ASSERT_TRUE(send(runtime, get(server.url() + "/a b/\xC3\xA9\"x\"?q=it's <\"x\">&r=\xC3\xA9#frag ment")));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/a%20b/%C3%A9%22x%22?q=it%27s%20%3C%22x%22%3E&r=%C3%A9");

    // Each is refused while the request is built: no scheme, a bare path, an unsupported scheme, a
    // space in the host, an unclosed IPv6 bracket, a port above 65535 and a newline in the host.
    for (std::string url : {"not a url", "/rest/v1/devices", "ftp://127.0.0.1/x", "http://exa mple.com/", "http://[::1/",
                            "http://127.0.0.1:99999/", "http://127.0.0.1\n/"}) {
        auto response = send(runtime, get(url));
        ASSERT_FALSE(response) << url;
        EXPECT_TRUE(response.error().message().starts_with("builder error: invalid URL `")) << response.error().message();
    }
    // Only the first, valid URL reached the server.
    EXPECT_EQ(server.connections(), 1);
}

// ---- failures to connect -----------------------------------------------------------------------

TEST(HttpClient, AnUnreachableServerFailsWithTheClientsText)
{
    int port;
    {
        // The server is destroyed at the end of the block, leaving a port that nothing is expected
        // to listen on.
        RawServer closed([](const RawRequest&) -> std::optional<std::string> { return std::nullopt; });
        port = closed.port();
    }
    Runtime runtime(1);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/auth/v1/signup";
    auto response = send(runtime, {.method = http::Method::post, .url = url, .body = "{}"});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message().starts_with("error sending request for url (" + url + "): ")) << response.error().message();
    // The lower-level connection error is kept as the cause beneath the client's own message.
    ASSERT_NE(response.error().cause(), nullptr);
    EXPECT_EQ(response.error().cause()->message(), "Couldn't connect to server");
}

TEST(HttpClient, RefusesAServerWhoseCertificateIsNotTrusted)
{
    TempDir dir;
    auto key = dir.path() / "key.pem";
    auto cert = dir.path() / "cert.pem";
    auto made = process::run({.program = "openssl",
                              .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                                       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out", cert.string()}});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error().message());

    httplib::SSLServer server(cert.c_str(), key.c_str());
    ASSERT_TRUE(server.is_valid());
    server.Get("/.*", [](const httplib::Request&, httplib::Response& response) { response.set_content("{}", "application/json"); });
    // Binding before listening in a thread makes the port known before any request is sent.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });

    Runtime runtime(1);
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/rest/v1/devices";
    auto response = send(runtime, get(url));
    // The server is stopped and the thread joined before the assertions, so an early return from a
    // failed ASSERT does not leave a joinable thread behind.
    server.stop();
    serving.join();
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message().starts_with("error sending request for url (" + url + "): SSL certificate problem"))
        << response.error().message();
}

// ---- proxies -----------------------------------------------------------------------------------

TEST(HttpClient, TakesProxiesFromTheEnvironmentInEitherCase)
{
    RawServer proxy([](const RawRequest&) -> std::optional<std::string> { return raw_response(200, "OK", {}, "via proxy"); });
    RawServer direct([](const RawRequest&) -> std::optional<std::string> { return raw_response(200, "OK", {}, "direct"); });
    Runtime runtime(1);
    // Each pass clears all four proxy names and both NO_PROXY spellings, then sets just one, so
    // only that variable can route the request.
    for (std::string variable : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
        // Optionals let the four guards be built in a loop and still live until the pass ends.
        std::optional<ScopedEnv> cleared[4];
        int i = 0;
        for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) cleared[i++].emplace(name, std::nullopt);
        ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt), no_proxy_lower("no_proxy", std::nullopt);
        ScopedEnv set(variable, proxy.url());

        std::size_t before = proxy.requests().size();
        // The host backend.example is not contacted; the proxy receives the full absolute URL as
        // the request target.
        auto response = send(runtime, get("http://backend.example/rest/v1/devices?x=1"));
        ASSERT_TRUE(response) << variable << ": " << response.error().message();
        EXPECT_EQ(response->body, "via proxy") << variable;
        ASSERT_EQ(proxy.requests().size(), before + 1) << variable;
        EXPECT_EQ(proxy.requests().back().target, "http://backend.example/rest/v1/devices?x=1") << variable;

        // NO_PROXY sends the request past the proxy.
        ScopedEnv bypass("NO_PROXY", "127.0.0.1");
        auto bypassed = send(runtime, get(direct.url() + "/"));
        ASSERT_TRUE(bypassed) << variable;
        EXPECT_EQ(bypassed->body, "direct") << variable;
        // The proxy saw no new request, so the bypassed one went straight to the direct server.
        EXPECT_EQ(proxy.requests().size(), before + 1) << variable;
    }
}

// ---- waiting -----------------------------------------------------------------------------------

// With one worker thread, a request whose answer waits for a second request can only be answered
// if the waiting holds no thread.
TEST(HttpClient, AWaitingRequestHoldsNoWorker)
{
    std::mutex mutex;
    std::condition_variable arrived;
    bool fast_seen = false;
    RawServer server([&](const RawRequest& request) -> std::optional<std::string> {
        std::unique_lock lock(mutex);
        if (request.target == "/fast") {
            fast_seen = true;
            arrived.notify_all();
            return raw_response(200, "OK", {}, "fast");
        }
        // A guard against a hang, not a timing: the fast request comes at once when all is well.
        bool seen = arrived.wait_for(lock, std::chrono::seconds(30), [&] { return fast_seen; });
        return raw_response(200, "OK", {}, seen ? "slow" : "worker was held");
    });
    Runtime runtime(1);
    // The outer coroutine spawns the slow request, waits until the server holds it, then sends the
    // fast one on the same single-threaded executor.
    auto both = run_task(runtime, [](RawServer* server) -> asio::awaitable<std::pair<std::string, std::string>> {
        std::string base = server->url();
        auto executor = co_await asio::this_coro::executor;
        // The promise carries the slow body out of the spawned coroutine's completion handler to
        // the outer coroutine.
        std::promise<std::string> slow;
        auto slow_body = slow.get_future();
        asio::co_spawn(executor, [](std::string url) -> asio::awaitable<std::string> {
            http::Client client(co_await asio::this_coro::executor);
            auto response = co_await client.send(get(url));
            co_return response ? response->body : response.error().message();
        }(base + "/slow"), [&slow](std::exception_ptr, std::string body) { slow.set_value(std::move(body)); });

        // The fast request goes out once the slow one waits at the server.
        asio::steady_timer timer(executor);
        // Polls with a timer instead of blocking, so the executor's one thread stays free for the
        // spawned request.
        while (server->requests().empty()) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        http::Client client(executor);
        auto fast = co_await client.send(get(base + "/fast"));
        // A zero-timeout check plus a timer wait keeps the only thread from blocking on the
        // future.
        while (slow_body.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return std::pair{fast ? fast->body : fast.error().message(), slow_body.get()};
    }(&server));
    EXPECT_EQ(both.first, "fast");
    EXPECT_EQ(both.second, "slow");
}

TEST(HttpClient, OneClientCarriesManyRequestsAtOnce)
{
    RawServer server([](const RawRequest& request) -> std::optional<std::string> {
        return raw_response(200, "OK", {}, "answer to " + request.target);
    });
    Runtime runtime(4);
    auto bodies = run_task(runtime, [](std::string base) -> asio::awaitable<std::vector<std::string>> {
        auto executor = co_await asio::this_coro::executor;
        // One client is shared by all the coroutines, and the shared_ptr keeps it alive until the
        // last one finishes.
        auto client = std::make_shared<http::Client>(executor);
        constexpr int count = 24;
        auto results = std::make_shared<std::vector<std::string>>(count);
        // Counts unfinished requests; each completion handler decrements it once.
        auto left = std::make_shared<std::atomic<int>>(count);
        for (int i = 0; i < count; ++i)
            asio::co_spawn(executor, [](std::shared_ptr<http::Client> client, std::string url) -> asio::awaitable<std::string> {
                auto response = co_await client->send(get(url));
                co_return response ? response->body : response.error().message();
            }(client, base + "/" + std::to_string(i)), [results, left, i](std::exception_ptr, std::string body) {
                (*results)[static_cast<std::size_t>(i)] = std::move(body);
                --*left;
            });
        asio::steady_timer timer(executor);
        // The outer coroutine polls until all 24 requests have finished.
        while (*left > 0) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return *results;
    }(server.url()));
    // Each result is stored by its index, so comparing in order checks that every answer went to
    // the request that asked for it.
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], "answer to /" + std::to_string(i));
}
