#pragma once

#include "core/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The program's HTTP client: libcurl's multi interface driven by the Asio executor, so that a
// coroutine waiting for an answer holds no worker thread. This is the only place that includes
// libcurl.
//
// What every client does, and nothing else:
//   - TLS is verified against the system's trusted certificates;
//   - proxies come from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (upper or lower case);
//   - redirects are followed, up to 10, and only the final answer is kept;
//   - no cookies are kept, no time limit is set, and nothing is ever logged (no header, no body).
namespace ostrilo::http {

enum class Method { get, post };

struct Header {
    std::string name;
    std::string value;
};

// One request. Headers go out in this order, after the client's own protocol headers (host,
// body length, "Accept: */*"); no user-agent is sent. The body goes out with POST only; a body
// without a Content-Type header is sent without one.
struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
};

// The final answer to a request. `send` answers one as soon as the answer's status and headers
// arrived; a failure while the body was received is kept in `body_error`, so that a caller that
// judges the status first can still decide without the body.
struct Response {
    int status = 0;
    std::vector<Header> headers;       // of the final answer, in the order received
    std::string body;                  // raw bytes, whole unless `body_error` is set
    std::optional<AppError> body_error;

    // 200 to 299 inclusive.
    bool success() const { return status >= 200 && status <= 299; }

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;

    // The whole body decoded by the charset that Content-Type names (UTF-8 when it names none or
    // one that is not known; a byte-order mark overrides both), malformed sequences replaced by
    // U+FFFD. Fails with the client's error text when the body could not be received.
    Result<std::string> text() const;

    // The whole body as raw bytes, without decoding; fails as `text` does.
    Result<std::string> bytes() const;
};

// The status as its code, a space and the standard reason phrase: "404 Not Found"; a code
// without one is followed by "<unknown status code>".
std::string status_text(int status);

// The body decoded as `Response::text` does, for a given Content-Type value.
std::string decode_text(std::string_view bytes, std::string_view content_type);

// The text of a URL as the client sends it: characters that a URL cannot carry as they are
// (controls, space, non-ASCII bytes, quotation marks, angle brackets, ...) are percent-encoded
// where they stand, and the result must parse as an absolute http or https URL; otherwise the
// client's error text.
Result<std::string> prepare_url(std::string_view text);

// A client with its own connections; build one per operation and drop it when the operation ends.
// Requests may be sent one after another or at once. Destroying the client abandons the requests
// still under way.
class Client {
public:
    explicit Client(boost::asio::any_io_executor executor);
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and completes once the final answer is whole. Fails, without sending
    // anything, on a URL that does not parse or a header value that holds a byte below 32 other
    // than the tab, or the byte 127; and fails with the client's error text when the request cannot
    // be sent or answered (name lookup, connection, TLS, protocol, too many redirects). The
    // coroutine resumes on the executor it awaited from.
    boost::asio::awaitable<Result<Response>> send(Request request);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace ostrilo::http
