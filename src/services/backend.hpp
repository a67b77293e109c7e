#pragma once

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/settings.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// What every request to the backend has in common: the project's endpoint and key, the headers
// and their order, request bodies, the three ways an answer is read, and the strict reading of
// typed records from answers.
//
// An operation (log-in, device registration, a download, ...) builds one `BackendClient` at its
// start, sends its requests through it one after another and drops it at its end:
//
//     BackendClient client(endpoint, co_await boost::asio::this_coro::executor);
//     BackendRequest request{.method = http::Method::get,
//                            .path = "/rest/v1/devices?user_id=eq." + form_encode(user_id),
//                            .access_token = access_token};
//     auto answer = co_await client.body_first(std::move(request));
//     if (!answer) co_return std::unexpected(std::move(answer.error()));   // the client's error text
//     if (!answer->success()) co_return fail("... " + answer->status_text() + " " + answer->text);
//     auto rows = read_records(answer->text, device_record);
//
// Build the request as a named variable, as above, never as a braced argument inside the co_await
// expression (`co_await client.body_first({...})`): g++ 12 destroys such an aggregate temporary
// twice, which corrupts the heap. The same holds for a JsonBody built from an initializer list.
namespace ostrilo::services {

// The two build settings that name the project.
struct Endpoint {
    std::string base_url;  // absolute URL, without a trailing "/"
    std::string api_key;   // the publishable key, sent as `apikey` on every request

    static Endpoint from(const Settings& settings) { return {settings.backend_url, settings.api_key}; }
};

// A body sent as it is, with its own Content-Type (the snapshot document upload).
struct RawBody {
    std::string bytes;
    std::string content_type;
};

// A generic JSON value sent as a body: written compactly, object members in ascending byte order
// of their keys, texts as UTF-8 with only the characters that JSON requires escaped; Content-Type
// "application/json".
using JsonBody = nlohmann::json;

enum class BaseUrl {
    as_is,                    // every request but one
    without_trailing_slashes, // the snapshot document download
};

struct BackendRequest {
    http::Method method = http::Method::get;
    // Appended to the base URL as it is: the path and any fixed query text. Ids that go into it
    // are passed through `form_encode` first.
    std::string path;
    // Further query pairs, appended after "?" (or "&" when `path` holds a query already), each
    // key and value through `form_encode`, joined by "&".
    std::vector<std::pair<std::string, std::string>> query;
    // Sent as "Authorization: Bearer <token>" exactly as given (also when empty); absent for the
    // requests made before a user is signed in.
    std::optional<std::string> access_token;
    // The value of a `Prefer` header, e.g. "return=representation".
    std::optional<std::string> prefer;
    std::variant<std::monostate, JsonBody, RawBody> body;
    BaseUrl base = BaseUrl::as_is;
};

// An answer read as text or as bytes, whole, before its status was judged.
struct TextAnswer {
    int status = 0;
    std::string text;  // decoded by the answer's charset (UTF-8 by default), U+FFFD for bad bytes

    bool success() const { return status >= 200 && status <= 299; }
    std::string status_text() const { return http::status_text(status); }  // "401 Unauthorized"
};

struct BytesAnswer {
    int status = 0;
    std::string bytes;  // raw, not decoded

    bool success() const { return status >= 200 && status <= 299; }
    std::string status_text() const { return http::status_text(status); }
};

// One operation's connection to the backend. Holds its own HTTP client (connections are never
// shared with another operation) and the endpoint. Every request carries, in this order:
// `apikey`; `Authorization` when the request has an access token; `Prefer` when it has one;
// `Content-Type` when it has a body. No other header is set.
//
// Each sending function fails with the HTTP client's error text when the request cannot be
// built (a URL that does not parse, a header value with a control character such as a line break
// in the access token: nothing is sent then) or cannot be sent or answered. Each suspends the
// calling coroutine, never a worker thread, and resumes it on the executor it awaited from.
class BackendClient {
public:
    BackendClient(Endpoint endpoint, boost::asio::any_io_executor executor);

    const Endpoint& endpoint() const { return m_endpoint; }

    // The URL text of a request before the HTTP client parses it (what a trace line shows).
    std::string url_of(const BackendRequest& request) const;

    // "Body first": reads the whole body as text, then answers; the caller judges the status.
    // Also fails with the client's error text when the body could not be received whole.
    boost::asio::awaitable<Result<TextAnswer>> body_first(BackendRequest request);

    // "Status first": answers as soon as the answer arrived, body unread. The caller judges
    // `success()` and, only for a refusal, reads `text()`, which fails when the body could not
    // be received.
    boost::asio::awaitable<Result<http::Response>> status_first(BackendRequest request);

    // "Bytes first": reads the whole body as raw bytes, then answers; fails as `body_first`.
    boost::asio::awaitable<Result<BytesAnswer>> bytes_first(BackendRequest request);

private:
    Result<http::Request> build(BackendRequest request) const;

    Endpoint m_endpoint;
    http::Client m_client;
};

// The application/x-www-form-urlencoded serialisation of a text: ASCII letters, digits and
// "*", "-", ".", "_" stay, a space becomes "+", every other byte "%" and two upper-case hex
// digits. A real id (a UUID) reads the same; anything else cannot change the URL around it.
std::string form_encode(std::string_view text);

// A JSON body's text exactly as it is sent.
std::string json_body_text(const JsonBody& body);

// ---- typed records read from answers -------------------------------------------------------
//
// A record is read from a JSON object whose members may come in any order: every member that the
// record lists must be there exactly once and of its type (a text may not be null); members it
// does not list are skipped. It is also read from a JSON array of its members' values in the
// listed order, exactly as many as it lists. A list of records is a JSON array of them. The whole
// text must be one JSON value with only white space around it. Failures name what was wrong and
// where, e.g. "missing field `email` at line 1 column 32", "duplicate field `id` at ...",
// "invalid type: null, expected a string at ...", "invalid length 2, expected struct Device with
// 3 elements at ...", "trailing characters at ...", "EOF while parsing a value at line 1 column 0".
// The contents of texts found in the answer are never quoted (they may be tokens).
//
//     struct Device { std::string id, user_id, name; };
//     const Record<Device> device_record{"Device", {text_field("id", &Device::id),
//                                                   text_field("user_id", &Device::user_id),
//                                                   text_field("name", &Device::name)}};
//     Result<std::vector<Device>> devices = read_records(text, device_record);

namespace detail {

struct Node;

struct ReadError {
    std::string message;
    std::size_t offset = 0;  // bytes read before the fault was found
};

using NodeReader = std::function<std::optional<ReadError>(const Node&)>;
using FieldReader = std::function<std::optional<ReadError>(std::size_t index, const Node&)>;

std::optional<ReadError> read_text(const Node& node, std::string& out);
std::optional<ReadError> read_fields(const Node& node, std::string_view record_name,
                                     std::span<const std::string_view> keys, const FieldReader& read_field);
std::optional<ReadError> read_sequence(const Node& node, const NodeReader& read_element);
// Parses the whole text and reads its value; the error text ends in " at line {} column {}".
Result<void> read_document(std::string_view text, const NodeReader& read_value);

} // namespace detail

template <typename T>
struct Field {
    std::string_view key;
    std::function<std::optional<detail::ReadError>(const detail::Node&, T&)> read;
};

template <typename T>
class Record {
public:
    // `name` is how messages call the record ("struct <name>"); the fields in their listed order.
    Record(std::string_view name, std::vector<Field<T>> fields) : m_name(name), m_fields(std::move(fields))
    {
        for (const auto& field : m_fields) m_keys.push_back(field.key);
    }

    std::optional<detail::ReadError> read(const detail::Node& node, T& out) const
    {
        return detail::read_fields(node, m_name, m_keys, [&](std::size_t index, const detail::Node& value) {
            return m_fields[index].read(value, out);
        });
    }

private:
    std::string_view m_name;
    std::vector<Field<T>> m_fields;
    std::vector<std::string_view> m_keys;
};

// A member read as a text; null is refused.
template <typename T>
Field<T> text_field(std::string_view key, std::string T::*member)
{
    return {key, [member](const detail::Node& node, T& out) { return detail::read_text(node, out.*member); }};
}

// A member read as a nested record. `record` must outlive the field.
template <typename T, typename U>
Field<T> record_field(std::string_view key, U T::*member, const Record<U>& record)
{
    return {key, [member, &record](const detail::Node& node, T& out) { return record.read(node, out.*member); }};
}

template <typename T>
Result<T> read_record(std::string_view text, const Record<T>& record)
{
    T value{};
    auto done = detail::read_document(text, [&](const detail::Node& node) { return record.read(node, value); });
    if (!done) return std::unexpected(std::move(done.error()));
    return value;
}

template <typename T>
Result<std::vector<T>> read_records(std::string_view text, const Record<T>& record)
{
    std::vector<T> values;
    auto done = detail::read_document(text, [&](const detail::Node& node) {
        return detail::read_sequence(node, [&](const detail::Node& element) {
            T value{};
            auto error = record.read(element, value);
            if (!error) values.push_back(std::move(value));
            return error;
        });
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return values;
}

// Any JSON value, with the same rules for the text around it and the same messages. Objects keep
// their keys in ascending byte order; a key repeated in an object keeps its last value.
Result<nlohmann::json> read_json_value(std::string_view text);

} // namespace ostrilo::services
