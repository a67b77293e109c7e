/*
 * Turns BackendRequest values into HTTP requests against one configured endpoint and sends them
 * through the held client. It also reads JSON text with error messages that point at a line and
 * column. A request passes through url_of and build, then status_first; body_first and bytes_first
 * add reading of the response body. The reader first builds a Node tree with a SAX handler that
 * learns byte offsets from a shared counter. It then hands the tree to caller-supplied readers,
 * which report errors at the end offset of the offending value or key.
 */
#include "services/backend.hpp"

#include "core/json.hpp"

#include <iterator>

namespace ostrilo::services {
namespace asio = boost::asio;

// ---- requests --------------------------------------------------------------------------------

std::string form_encode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // Letters, digits and *-._ pass unchanged and a space becomes '+'. Every other byte is
        // written as %XX in upper-case hex, so "a b/é" becomes "a+b%2F%C3%A9", since é is two
        // UTF-8 bytes.
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                     c == '.' || c == '_';
        if (plain) out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string json_body_text(const JsonBody& body) { return json::dump(body); }

BackendClient::BackendClient(Endpoint endpoint, asio::any_io_executor executor)
    : m_endpoint(std::move(endpoint)), m_client(std::move(executor))
{
}

std::string BackendClient::url_of(const BackendRequest& request) const
{
    std::string url = m_endpoint.base_url;
    // Only this base mode strips trailing slashes, so base "h/" with path "/t" gives "h/t" instead
    // of "h//t". Otherwise the path is appended exactly as given.
    if (request.base == BaseUrl::without_trailing_slashes)
        while (url.ends_with('/')) url.pop_back();
    url += request.path;
    // If the path already carries a query, the first pair joins with '&'. For path "/t" and pairs
    // (a, "1 2"), (b, x), the URL ends "/t?a=1+2&b=x".
    bool has_query = request.path.find('?') != std::string::npos;
    for (const auto& [key, value] : request.query) {
        url += has_query ? '&' : '?';
        has_query = true;
        url += form_encode(key);
        url += '=';
        url += form_encode(value);
    }
    return url;
}

Result<http::Request> BackendClient::build(BackendRequest request) const
{
    http::Request out{.method = request.method, .url = url_of(request)};
    // The apikey header goes on every request; Authorization and Prefer are added only when the
    // request sets them.
    out.headers.push_back({"apikey", m_endpoint.api_key});
    if (request.access_token) out.headers.push_back({"Authorization", "Bearer " + *request.access_token});
    if (request.prefer) out.headers.push_back({"Prefer", *request.prefer});
    // A JSON body is serialised with a fixed content type, while a raw body keeps its own. Any
    // other body choice sends neither a Content-Type nor a body.
    if (auto* json_body = std::get_if<JsonBody>(&request.body)) {
        out.headers.push_back({"Content-Type", "application/json"});
        out.body = json_body_text(*json_body);
    } else if (auto* raw = std::get_if<RawBody>(&request.body)) {
        out.headers.push_back({"Content-Type", raw->content_type});
        out.body = std::move(raw->bytes);
    }
    return out;
}

asio::awaitable<Result<http::Response>> BackendClient::status_first(BackendRequest request)
{
    auto built = build(std::move(request));
    if (!built) co_return std::unexpected(std::move(built.error()));
    // No status code is checked here; the caller receives the response as it came back.
    co_return co_await m_client.send(std::move(*built));
}

asio::awaitable<Result<TextAnswer>> BackendClient::body_first(BackendRequest request)
{
    auto response = co_await status_first(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    // A body that cannot be turned into text fails the whole call, and the status is lost with it.
    auto text = response->text();
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return TextAnswer{response->status, std::move(*text)};
}

asio::awaitable<Result<BytesAnswer>> BackendClient::bytes_first(BackendRequest request)
{
    auto response = co_await status_first(std::move(request));
    if (!response) co_return std::unexpected(std::move(response.error()));
    // A recorded body error takes precedence over both the status and any bytes received.
    if (response->body_error) co_return std::unexpected(std::move(*response->body_error));
    co_return BytesAnswer{response->status, std::move(response->body)};
}

// ---- the JSON reader -------------------------------------------------------------------------

namespace detail {

// A JSON value as the text holds it: members in document order, repeated keys kept, and where
// each value and key ends, so that messages can point at them.
struct Node {
    enum class Kind : unsigned char { scalar, array, object };
    Kind kind = Kind::scalar;
    nlohmann::json scalar;             // null, boolean, number or string
    // For objects, items, keys and key_ends run in parallel, with one entry per member, repeated
    // keys included. Arrays leave keys and key_ends empty.
    std::vector<Node> items;           // elements, or member values
    std::vector<std::string> keys;     // member keys (objects)
    std::vector<std::size_t> key_ends; // offset just after each key
    std::size_t end = 0;               // offset just after the value
};

} // namespace detail

namespace {

using detail::Node;
using detail::ReadError;

// open refuses a new container when 128 are already open, so at most 128 arrays and objects can
// nest.
constexpr std::size_t depth_limit = 128;

// An input iterator that tells how many bytes the parser has taken.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* position, std::size_t* taken) : m_position(position), m_taken(taken) {}

    reference operator*() const { return *m_position; }
    CountingIterator& operator++()
    {
        ++m_position;
        // Every advance, including one made through a copy, adds to the single counter the builder
        // reads. So *taken is the number of bytes the parser has consumed so far.
        ++*m_taken;
        return *this;
    }
    CountingIterator operator++(int)
    {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return m_position == other.m_position; }
    bool operator!=(const CountingIterator& other) const { return m_position != other.m_position; }

private:
    const char* m_position = nullptr;
    std::size_t* m_taken = nullptr;
};

bool is_number_byte(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

// Builds the node tree from the parser's events.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(std::string_view text, const std::size_t* taken) : m_text(text), m_taken(taken) {}

    bool null() override { return scalar(nullptr, *m_taken); }
    bool boolean(bool value) override { return scalar(value, *m_taken); }
    bool number_integer(number_integer_t value) override { return scalar(value, number_end()); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value, number_end()); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value, number_end()); }
    bool string(string_t& value) override { return scalar(std::move(value), *m_taken); }
    bool binary(binary_t&) override { return scalar(nullptr, *m_taken); }

    bool start_object(std::size_t) override { return open(Node::Kind::object); }
    bool key(string_t& value) override
    {
        // The key waits here until add attaches the next value to the current object; add consumes
        // the key along with its end offset.
        m_key = std::move(value);
        m_key_end = *m_taken;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Kind::array); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
    {
        // Any error after a whole top-level value was built means text follows it. The flag is
        // set, and read_document later reports trailing characters.
        if (m_complete) {
            m_trailing = true;
            return false;
        }
        if (m_error) return false;
        std::size_t at = std::min(*m_taken, m_text.size());
        // At end of input, the message names what was left open. It says a string when the
        // parser's text mentions "invalid string", otherwise the innermost open object or array,
        // otherwise a value. The offset is the text's length.
        if (*m_taken >= m_text.size()) {
            const char* what = "EOF while parsing a value";
            if (std::string_view(error.what()).find("invalid string") != std::string_view::npos) what = "EOF while parsing a string";
            else if (!m_stack.empty() && m_stack.back()->kind == Node::Kind::object) what = "EOF while parsing an object";
            else if (!m_stack.empty()) what = "EOF while parsing a list";
            m_error = ReadError{what, m_text.size()};
            return false;
        }
        // The parser's own explanation, without its prefix and without the text it last read,
        // which may be part of a token.
        std::string message = error.what();
        // From a parser message shaped "prefix: explanation; last read: ...", only "explanation"
        // is kept.
        if (auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
        if (auto last_read = message.find("; last read:"); last_read != std::string::npos) message.erase(last_read);
        m_error = ReadError{message, at};
        return false;
    }

    bool complete() const { return m_complete; }
    bool trailing() const { return m_trailing; }
    const std::optional<ReadError>& error() const { return m_error; }
    const Node& root() const { return m_root; }

private:
    // A number's last byte is a digit: when the parser has looked one byte further, that byte is
    // not part of the number.
    std::size_t number_end() const
    {
        std::size_t taken = std::min(*m_taken, m_text.size());
        // In "[12,3]" the count after 12 is 4 and byte 3 is ',', so the end becomes 3. For a lone
        // "12" at the end of the text, the count 2 stays because byte 1 is a digit.
        if (taken > 0 && !is_number_byte(m_text[taken - 1])) return taken - 1;
        return taken;
    }

    Node& add()
    {
        // The first value that arrives with no container open becomes the root.
        if (m_stack.empty()) return m_root;
        Node& parent = *m_stack.back();
        if (parent.kind == Node::Kind::object) {
            parent.keys.push_back(std::move(m_key));
            parent.key_ends.push_back(m_key_end);
        }
        // Only the top of the stack gains children, and none of its children is on the stack at
        // that moment. So growing this vector never moves a node the stack points at.
        return parent.items.emplace_back();
    }

    bool scalar(nlohmann::json value, std::size_t end)
    {
        Node& node = add();
        node.scalar = std::move(value);
        node.end = end;
        if (m_stack.empty()) m_complete = true;
        return true;
    }

    bool open(Node::Kind kind)
    {
        if (m_stack.size() >= depth_limit) {
            m_error = ReadError{"recursion limit exceeded", *m_taken};
            return false;
        }
        Node& node = add();
        node.kind = kind;
        m_stack.push_back(&node);
        return true;
    }

    bool close()
    {
        // The end offset is taken once the closing bracket has been consumed. Emptying the stack
        // marks the document's value complete.
        m_stack.back()->end = *m_taken;
        m_stack.pop_back();
        if (m_stack.empty()) m_complete = true;
        return true;
    }

    std::string_view m_text;
    const std::size_t* m_taken;
    Node m_root;
    std::vector<Node*> m_stack;
    std::string m_key;
    std::size_t m_key_end = 0;
    bool m_complete = false;
    bool m_trailing = false;
    std::optional<ReadError> m_error;
};

// How a found value is named in "invalid type" messages; texts are named by their kind only.
std::string found_text(const Node& node)
{
    switch (node.kind) {
    case Node::Kind::array: return "sequence";
    case Node::Kind::object: return "map";
    case Node::Kind::scalar: break;
    }
    // Strings are named by kind only, without their content; other scalars use the shared json
    // helper.
    if (node.scalar.is_string()) return "string";
    return json::unexpected_value_text(node.scalar);
}

ReadError invalid_type(const Node& node, std::string_view expected)
{
    return ReadError{"invalid type: " + found_text(node) + ", expected " + std::string(expected), node.end};
}

std::string position_text(std::string_view text, std::size_t offset)
{
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

nlohmann::json to_json(const Node& node)
{
    switch (node.kind) {
    case Node::Kind::scalar: return node.scalar;
    case Node::Kind::array: {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& item : node.items) array.push_back(to_json(item));
        return array;
    }
    case Node::Kind::object: {
        nlohmann::json object = nlohmann::json::object();
        // Assigning by key lets a repeated key's last value replace the earlier ones.
        for (std::size_t i = 0; i < node.items.size(); ++i) object[node.keys[i]] = to_json(node.items[i]);
        return object;
    }
    }
    return nullptr;
}

} // namespace

namespace detail {

std::optional<ReadError> read_text(const Node& node, std::string& out)
{
    if (node.kind != Node::Kind::scalar || !node.scalar.is_string()) return invalid_type(node, "a string");
    out = node.scalar.get<std::string>();
    return std::nullopt;
}

std::optional<ReadError> read_fields(const Node& node, std::string_view record_name, std::span<const std::string_view> keys,
                                     const FieldReader& read_field)
{
    std::string expected = "struct " + std::string(record_name);
    if (node.kind == Node::Kind::object) {
        std::vector<bool> seen(keys.size(), false);
        for (std::size_t i = 0; i < node.items.size(); ++i) {
            // Keys are matched by linear search, and members whose keys are not listed are
            // skipped. read_field receives the index into keys, in document order.
            std::size_t index = 0;
            while (index < keys.size() && keys[index] != node.keys[i]) ++index;
            if (index == keys.size()) continue;  // not a member of this record: skipped
            // A listed key seen twice fails at the second key's end, even if both values would
            // read.
            if (seen[index]) return ReadError{"duplicate field `" + node.keys[i] + "`", node.key_ends[i]};
            seen[index] = true;
            if (auto error = read_field(index, node.items[i])) return error;
        }
        // Missing fields are checked only after every member has been read. The first missing one
        // in keys order is named at the object's end.
        for (std::size_t index = 0; index < keys.size(); ++index)
            if (!seen[index]) return ReadError{"missing field `" + std::string(keys[index]) + "`", node.end};
        return std::nullopt;
    }
    if (node.kind == Node::Kind::array) {
        // An array is read by position, and its elements are read before the length is checked, so
        // an element error wins over a wrong count. Three elements for two keys fails with
        // "invalid length 3, expected struct R with 2 elements" after the first two have been
        // read.
        std::size_t count = std::min(node.items.size(), keys.size());
        for (std::size_t index = 0; index < count; ++index)
            if (auto error = read_field(index, node.items[index])) return error;
        if (node.items.size() != keys.size()) {
            std::string wanted = expected + " with " + std::to_string(keys.size()) + (keys.size() == 1 ? " element" : " elements");
            return ReadError{"invalid length " + std::to_string(node.items.size()) + ", expected " + wanted, node.end};
        }
        return std::nullopt;
    }
    return invalid_type(node, expected);
}

std::optional<ReadError> read_sequence(const Node& node, const NodeReader& read_element)
{
    if (node.kind != Node::Kind::array) return invalid_type(node, "a sequence");
    for (const auto& item : node.items)
        if (auto error = read_element(item)) return error;
    return std::nullopt;
}

Result<void> read_document(std::string_view text, const NodeReader& read_value)
{
    // What the parser would pass over is either where a value should start or, once the value has
    // been read, what follows it.
    const auto past_the_parser = json::byte_past_the_parser(text);
    // A reported offset of 0 fails as "expected value" at the position of the first byte.
    if (past_the_parser == 0) return fail("expected value" + position_text(text, 1));
    std::size_t taken = 0;
    TreeBuilder builder(text, &taken);
    CountingIterator first(text.data(), &taken), last(text.data() + text.size(), &taken);
    try {
        // Strict parsing makes anything after the first whole value a parse error, which the
        // builder turns into its trailing flag. Comments are not accepted.
        nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& error) {
        // The parser reports through the handler; this is only a last guard.
        return fail(std::string(error.what()) + position_text(text, taken));
    }
    if (!builder.complete()) {
        // With neither a complete value nor a recorded error, the text is treated as ending too
        // early.
        ReadError error = builder.error().value_or(ReadError{"EOF while parsing a value", text.size()});
        return fail(error.message + position_text(text, error.offset));
    }
    // The value is read before what follows it is looked at.
    if (auto error = read_value(builder.root())) return fail(error->message + position_text(text, error->offset));
    if (builder.trailing()) {
        // This skips JSON white space after the root value, then adds one so the column names the
        // first trailing byte. In "1 x" the root ends at 1, the skip stops at 2, and the message
        // says column 3.
        std::size_t at = builder.root().end;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
        return fail("trailing characters" + position_text(text, at + 1));
    }
    if (past_the_parser) return fail("trailing characters" + position_text(text, *past_the_parser + 1));
    return {};
}

} // namespace detail

Result<nlohmann::json> read_json_value(std::string_view text)
{
    nlohmann::json value;
    auto done = detail::read_document(text, [&](const Node& node) -> std::optional<ReadError> {
        // Repeated keys collapse to their last value in the result.
        value = to_json(node);
        return std::nullopt;
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return value;
}

} // namespace ostrilo::services
