/*
 * Exercises the backend request layer and the strict typed-record JSON reader. Each request test
 * goes through the local send helper, which builds a fresh BackendClient on the runtime's executor
 * and reduces the chosen reading to a status-and-text pair. A RawServer records exactly what went
 * over the wire so the headers, targets and bodies can be compared afterwards. The record tests
 * feed literal JSON texts to read_record, read_records and read_json_value and compare the full
 * error text, so both the field rules of each Record and the line and column positions are pinned.
 * The three Record constants at namespace scope are shared by the record tests.
 */
#include "core/runtime.hpp"
#include "devbackend/devbackend.hpp"
#include "http_raw_server.hpp"
#include "services/backend.hpp"

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

using namespace ostrilo;
using namespace ostrilo::services;
using namespace ostrilo::testing;
namespace asio = boost::asio;

namespace {

// Target of user_record: its fields are filled by name from a JSON object, or by position from a
// two-element array with id first, as the whitespace-wrapped array case shows.
struct User {
    std::string id;
    std::string email;
};
// Holds a nested User read through record_field, so the nested user may itself be an object or an
// array.
struct Token {
    std::string access_token;
    User user;
};
struct Empty {};

// The order of the field list is the order used when a record is read from an array, and the name
// string is what error messages quote after "expected struct".
const Record<User> user_record{"SupabaseUser", {text_field("id", &User::id), text_field("email", &User::email)}};
// The nested user field is read with user_record, so errors inside it quote the inner record's
// name rather than this one.
const Record<Token> token_record{"SupabaseTokenResponse",
                                 {text_field("access_token", &Token::access_token), record_field("user", &Token::user, user_record)}};
// Has no fields: it accepts any object, skipping every key, and only an empty array.
const Record<Empty> empty_record{"SupabaseSignupResponse", {}};

// Chooses which BackendClient entry point send calls; body_first and bytes_first fail when the
// body cannot be read, while status_first returns the response and leaves the body to the caller.
enum class Reading { body_first, status_first, bytes_first };

// Common shape the three readings are reduced to so each test compares them the same way; body is
// decoded text, raw bytes, or for status_first empty on success and the error text otherwise.
struct Sent {
    int status = 0;
    std::string body;
};

// Sends one request through a backend client of its own and reads it the given way.
Result<Sent> send(Runtime& runtime, Endpoint endpoint, BackendRequest request, Reading reading = Reading::body_first)
{
    // The arguments become the lambda's parameters, so the coroutine frame owns its own copies
    // instead of capturing send's locals.
    return run_task(runtime, [](Endpoint endpoint, BackendRequest request, Reading reading) -> asio::awaitable<Result<Sent>> {
        // A new client per call, built on whatever executor run_task runs the coroutine on.
        BackendClient client(std::move(endpoint), co_await asio::this_coro::executor);
        if (reading == Reading::body_first) {
            auto answer = co_await client.body_first(std::move(request));
            if (!answer) co_return std::unexpected(answer.error());
            co_return Sent{answer->status, answer->text};
        }
        if (reading == Reading::bytes_first) {
            auto answer = co_await client.bytes_first(std::move(request));
            if (!answer) co_return std::unexpected(answer.error());
            co_return Sent{answer->status, answer->bytes};
        }
        auto response = co_await client.status_first(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        // On a successful status the body is left empty; on a failing one it is the decoded text,
        // or the marker <unreadable> when text() itself fails, as with a body cut short.
        co_return Sent{response->status, response->success() ? "" : response->text().value_or("<unreadable>")};
    }(std::move(endpoint), std::move(request), reading));
}

} // namespace

// ---- request conventions -----------------------------------------------------------------------

TEST(BackendRequests, FormEncodingKeepsRealIdsAndEscapesEverythingElse)
{
    struct Case {
        std::string_view text, encoded;
    };
    // Each pair is input and expected output: letters, digits, '-', '.' and '*' pass unchanged (so
    // UUIDs stay intact), a space becomes '+', and query delimiters, '/', '~', '+', '%', the
    // apostrophe and every byte of a multi-byte sequence become %XX; empty input stays empty.
    constexpr Case cases[] = {
        {"eq.Ana's Mac", "eq.Ana%27s+Mac"},
        {"1b4e28ba-2d11-4d0b-ae32-8f8b8a7c0e8d", "1b4e28ba-2d11-4d0b-ae32-8f8b8a7c0e8d"},
        {"a&select=*&b=c?d#e/f", "a%26select%3D*%26b%3Dc%3Fd%23e%2Ff"},
        {"\xC3\xA9~+%", "%C3%A9%7E%2B%25"},
        {"", ""},
    };
    // The input is streamed after a failure so the mismatch names its case.
    for (const auto& c : cases) EXPECT_EQ(form_encode(c.text), c.encoded) << c.text;
}

TEST(BackendRequests, JsonBodiesAreCompactWithSortedKeysAndMinimalEscapes)
{
    JsonBody body = JsonBody::object();
    body["user_id"] = "u";
    body["size"] = 12;
    body["storage_path"] = "a/b \"c\"\\\n\x01\x7f\xC3\xA9";
    body["device_id"] = "d";
    EXPECT_EQ(json_body_text(body),
              "{\"device_id\":\"d\",\"size\":12,\"storage_path\":\"a/b \\\"c\\\"\\\\\\n\\u0001\x7f\xC3\xA9\",\"user_id\":\"u\"}");
}

TEST(BackendRequests, HeadersGoOutInTheirOrderWithTheBodyAndUrlAsBuilt)
{
    // Every request gets the same empty 201, so the test looks only at what the server recorded.
    RawServer server([](const RawRequest&) -> std::optional<std::string> { return raw_response(201, "Created", {}, ""); });
    Runtime runtime(1);
    // Pairs the base URL with the key that goes out as the apikey header on every request.
    Endpoint endpoint{server.url(), "publishable-key"};

    JsonBody row = JsonBody::object();
    row["user_id"] = "u";
    row["name"] = "Ana's Mac";
    // Designated initializers leave the other BackendRequest fields at their defaults; the later
    // lookups omit the method and arrive as GET, as requests[1] shows.
    auto insert = send(runtime, endpoint, {.method = http::Method::post, .path = "/rest/v1/devices", .access_token = "tok",
                                           .prefer = "return=representation", .body = row});
    ASSERT_TRUE(insert) << insert.error().message();
    EXPECT_EQ(insert->status, 201);
    // body_first on an empty response body yields empty text, not an error.
    EXPECT_EQ(insert->body, "");

    // Query pairs are form-encoded and appended in the order given, and an empty access_token
    // still produces an Authorization header.
    auto lookup = send(runtime, endpoint, {.path = "/rest/v1/devices", .query = {{"user_id", "eq.u 1"}, {"name", "eq.Ana's Mac"}},
                                           .access_token = ""});
    // A path that already carries a query gets the extra pair joined with '&' instead of a second
    // '?'; with no access_token set, no Authorization header goes out at all.
    auto fixed_query = send(runtime, endpoint, {.path = "/rest/v1/snapshots?device_id=eq.d&limit=20", .query = {{"x", "y"}}});
    ASSERT_TRUE(lookup && fixed_query);

    // The base URL ends in '//', which BaseUrl::without_trailing_slashes strips so the path joins
    // with a single slash; a RawBody is sent byte for byte with its own content type and its keys
    // left unsorted.
    auto upload = send(runtime, {server.url() + "//", "publishable-key"},
                       {.method = http::Method::post, .path = "/storage/v1/object/snapshots/u/mac/t.json", .access_token = "tok",
                        .body = RawBody{"{\"b\":1,\"a\":2}", "application/json"}, .base = BaseUrl::without_trailing_slashes},
                       Reading::status_first);
    ASSERT_TRUE(upload);

    auto requests = server.requests();
    // The four sends above arrive in order, one request each.
    ASSERT_EQ(requests.size(), 4u);
    // Drops the headers the HTTP client adds on its own, leaving only those the backend layer
    // sets, in the order they were sent.
    auto names = [](const RawRequest& r) {
        std::vector<std::string> out;
        for (const auto& [name, value] : r.headers)
            if (name != "Host" && name != "Accept" && name != "Content-Length") out.push_back(name + ": " + value);
        return out;
    };
    EXPECT_EQ(requests[0].target, "/rest/v1/devices");
    // Header order is fixed: apikey, then Authorization, Prefer and Content-Type.
    EXPECT_EQ(names(requests[0]), (std::vector<std::string>{"apikey: publishable-key", "Authorization: Bearer tok",
                                                             "Prefer: return=representation", "Content-Type: application/json"}));
    // The JsonBody is written with sorted keys, so name comes before user_id even though it was
    // set second.
    EXPECT_EQ(requests[0].body, "{\"name\":\"Ana's Mac\",\"user_id\":\"u\"}");

    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/rest/v1/devices?user_id=eq.u+1&name=eq.Ana%27s+Mac");
    // An empty token still sends the scheme word.
    EXPECT_EQ(names(requests[1]), (std::vector<std::string>{"apikey: publishable-key", "Authorization: Bearer "}));

    EXPECT_EQ(requests[2].target, "/rest/v1/snapshots?device_id=eq.d&limit=20&x=y");
    // With no token given, apikey is the only header this layer adds.
    EXPECT_EQ(names(requests[2]), (std::vector<std::string>{"apikey: publishable-key"}));

    EXPECT_EQ(requests[3].target, "/storage/v1/object/snapshots/u/mac/t.json");
    EXPECT_EQ(requests[3].body, "{\"b\":1,\"a\":2}");
    EXPECT_EQ(names(requests[3]), (std::vector<std::string>{"apikey: publishable-key", "Authorization: Bearer tok",
                                                             "Content-Type: application/json"}));
}

TEST(BackendRequests, ATokenWithALineBreakIsRefusedBeforeAnythingIsSent)
{
    // Answers every request with an empty list, but no request is expected to reach it.
    RawServer server([](const RawRequest&) -> std::optional<std::string> { return raw_response(200, "OK", {}, "[]"); });
    Runtime runtime(1);
    // The tokens hold a newline, a CR LF pair and a NUL; std::string("a\0", 2) keeps the NUL,
    // which a plain literal would cut off.
    for (std::string token : {std::string("abc\ndef"), std::string("abc\r\n"), std::string("a\0", 2)}) {
        auto sent = send(runtime, {server.url(), "key"}, {.path = "/rest/v1/devices", .access_token = token});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().message(),
                  "builder error: invalid HTTP header value for `Authorization`: a header value cannot hold a control character");
    }
    // None of the three refused requests opened a connection.
    EXPECT_EQ(server.connections(), 0);
}

// ---- the three readings ------------------------------------------------------------------------

TEST(BackendReadings, EachReadsTheAnswerItsWay)
{
    RawServer server([](const RawRequest& request) -> std::optional<std::string> {
        // The declared charset makes the client decode the body bytes as latin-1 into UTF-8 text.
        std::vector<std::pair<std::string, std::string>> latin1{{"Content-Type", "application/json; charset=iso-8859-1"}};
        if (request.target == "/ok") return raw_response(299, "Fine", latin1, "\"caf\xE9\"");
        if (request.target == "/refused") return raw_response(400, "Bad Request", latin1, "{\"message\":\"caf\xE9\"}");
        // Headers, then half of the body, then the connection ends.
        return "HTTP/1.1 409 Conflict\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{\"message\"";
    });
    Runtime runtime(1);
    Endpoint endpoint{server.url(), "key"};

    // body_first returns the decoded text; 299 still counts as success, and the one latin-1 byte
    // comes back as two UTF-8 bytes.
    auto text = send(runtime, endpoint, {.path = "/ok"});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->status, 299);
    EXPECT_EQ(text->body, "\"caf\xC3\xA9\"");
    // bytes_first returns the body exactly as it arrived, without decoding.
    auto bytes = send(runtime, endpoint, {.path = "/ok"}, Reading::bytes_first);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->body, "\"caf\xE9\"");
    // status_first on a 400 still succeeds as a call, and send fills body with the decoded error
    // text.
    auto refused = send(runtime, endpoint, {.path = "/refused"}, Reading::status_first);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "{\"message\":\"caf\xC3\xA9\"}");

    // A body that cannot be read fails the readings that need it; judging the status first still
    // gives the status.
    for (Reading reading : {Reading::body_first, Reading::bytes_first}) {
        // The server promises 50 bytes and closes after fewer, so both body readings fail with a
        // message naming the URL.
        auto cut = send(runtime, endpoint, {.path = "/cut"}, reading);
        ASSERT_FALSE(cut);
        EXPECT_TRUE(cut.error().message().starts_with("error reading response body from url (" + server.url() + "/cut): "))
            << cut.error().message();
    }
    auto cut = send(runtime, endpoint, {.path = "/cut"}, Reading::status_first);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 409);
    // text() fails on the cut body, so send's fallback marker appears.
    EXPECT_EQ(cut->body, "<unreadable>");
}

TEST(BackendReadings, TheStandInRefusesAnEmptyTokenLikeAnyOther)
{
    // Starts an in-process DevBackend that expects the same publishable key the endpoint sends.
    auto backend = devbackend::DevBackend::start({.publishable_key = "key"});
    ASSERT_TRUE(backend) << backend.error().message();
    Runtime runtime(1);
    // The empty access_token still goes out as an Authorization header with only the scheme word.
    auto sent = send(runtime, {(*backend)->url(), "key"},
                     {.path = "/rest/v1/devices?user_id=eq.x&select=id,user_id,name", .access_token = ""});
    ASSERT_TRUE(sent) << sent.error().message();
    // body_first returns the 401 as a value; only transport and body failures become errors.
    EXPECT_EQ(sent->status, 401);
    EXPECT_EQ(http::status_text(sent->status), "401 Unauthorized");
}

// ---- typed records -----------------------------------------------------------------------------

struct RecordCase {
    std::string_view text;
    // On success the expected text joins the two fields with '|', so a success and an error
    // message compare in one string.
    std::string_view result;  // "id|email", or the error text
};
// Each text is read as a User: extra keys of any shape are skipped, arrays need exactly two
// elements, null and non-strings are refused for text fields, duplicate keys fail, and anything
// but whitespace after the value fails. A missing field is reported at the closing brace even when
// junk follows, so field checks run before the trailing check; an empty text reports column 0,
// three spaces column 3.
const RecordCase user_cases[] = {
    {R"({"id":"1","email":"a@b"})", "1|a@b"},
    {R"({"email":"a@b","aud":{"x":[1,{"y":null}]},"id":"1","role":5})", "1|a@b"},
    {" \t[\"1\",\"a@b\"]\r\n", "1|a@b"},
    {R"(["1"])", "invalid length 1, expected struct SupabaseUser with 2 elements at line 1 column 5"},
    {R"(["1","a","b"])", "invalid length 3, expected struct SupabaseUser with 2 elements at line 1 column 13"},
    {R"([null,"a"])", "invalid type: null, expected a string at line 1 column 5"},
    {R"({"id":"1"})", "missing field `email` at line 1 column 10"},
    {R"({"aud":"x"})", "missing field `id` at line 1 column 11"},
    {R"({"id":"1","id":"2","email":"e"})", "duplicate field `id` at line 1 column 14"},
    {R"({"id":"1","email":null})", "invalid type: null, expected a string at line 1 column 22"},
    {R"({"id":5,"email":"e"})", "invalid type: integer `5`, expected a string at line 1 column 7"},
    {R"({"id":["x"],"email":"e"})", "invalid type: sequence, expected a string at line 1 column 11"},
    {R"("a secret")", "invalid type: string, expected struct SupabaseUser at line 1 column 10"},
    {R"(true)", "invalid type: boolean `true`, expected struct SupabaseUser at line 1 column 4"},
    {R"({"id":"1","email":"e"} x)", "trailing characters at line 1 column 24"},
    {R"({"id":"1","email":"e"}{})", "trailing characters at line 1 column 23"},
    {R"({"id":"1"} x)", "missing field `email` at line 1 column 10"},
    {"{\n  \"id\": \"1\"\n}", "missing field `email` at line 3 column 1"},
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {R"({"id":"1","email":"e")", "EOF while parsing an object at line 1 column 21"},
    {R"(["1")", "EOF while parsing a list at line 1 column 4"},
    {R"({"id":"1)", "EOF while parsing a string at line 1 column 8"},
};

TEST(TypedRecords, FollowTheStrictReadingRules)
{
    for (const auto& c : user_cases) {
        auto user = read_record(c.text, user_record);
        // Success and failure fold into one string so each case is a single comparison.
        std::string got = user ? user->id + "|" + user->email : user.error().message();
        EXPECT_EQ(got, c.result) << "text: " << c.text;
    }
    // A syntax error names where it is, and never what it last read.
    auto syntax = read_record(R"({"id" "secret-token"})", user_record);
    ASSERT_FALSE(syntax);
    // Column 20 is the closing quote of the unexpected string, so the position is reported once
    // that string has been scanned.
    EXPECT_TRUE(syntax.error().message().ends_with(" at line 1 column 20")) << syntax.error().message();
    EXPECT_EQ(syntax.error().message().find("secret"), std::string::npos) << syntax.error().message();
}

TEST(TypedRecords, NestedRecordsListsAndEmptyRecords)
{
    // The nested user comes as an array inside an outer object, and the unknown refresh_token key
    // is skipped.
    auto token = read_record(R"({"user":["u","e"],"refresh_token":"r","access_token":"t"})", token_record);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->access_token, "t");
    EXPECT_EQ(token->user.id, "u");

    // Errors in the nested user carry the inner record's name and position, and a null user is
    // refused rather than left empty.
    const std::pair<std::string_view, std::string_view> failing[] = {
        {R"({"access_token":"t","user":{"id":"u"}})", "missing field `email` at line 1 column 37"},
        {R"({"user":{"id":"u","email":"e"}})", "missing field `access_token` at line 1 column 31"},
        {R"({})", "missing field `access_token` at line 1 column 2"},
        {R"({"access_token":"t","user":null})", "invalid type: null, expected struct SupabaseUser at line 1 column 31"},
        {R"(["t"])", "invalid length 1, expected struct SupabaseTokenResponse with 2 elements at line 1 column 5"},
    };
    for (const auto& [text, message] : failing) {
        auto read = read_record(text, token_record);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().message(), message) << text;
    }

    // read_records needs a top-level array and reads each element with the record rules, taking
    // objects and arrays mixed; the first failing element stops the read with its position.
    auto users = read_records(R"([{"id":"1","email":"a"},["2","b"]])", user_record);
    ASSERT_TRUE(users);
    ASSERT_EQ(users->size(), 2u);
    EXPECT_EQ((*users)[1].email, "b");
    // An empty array yields an empty vector; the result is dereferenced without a check because
    // success is expected.
    EXPECT_TRUE(read_records("[]", user_record)->empty());
    EXPECT_EQ(read_records(R"({"id":"1","email":"a"})", user_record).error().message(),
              "invalid type: map, expected a sequence at line 1 column 22");
    EXPECT_EQ(read_records(R"([{"id":"1","email":"a"},{"id":"2"}])", user_record).error().message(),
              "missing field `email` at line 1 column 34");

    // The empty record accepts any object, even with nested unknown values, and an empty array
    // with whitespace around it.
    for (std::string_view accepted : {"{}", R"({"user":{"id":"x"},"session":null})", "[]", " [ ] "})
        EXPECT_TRUE(read_record(accepted, empty_record)) << accepted;
    // A non-empty array is refused even though there is nothing to fill, and empty text is still
    // an error.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"("ok")", "invalid type: string, expected struct SupabaseSignupResponse at line 1 column 4"},
        {"[1]", "invalid length 1, expected struct SupabaseSignupResponse with 0 elements at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        // Bytes that the JSON parser steps over: a byte order mark, and a NUL taken for the end.
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {std::string_view("{}\0{}", 5), "trailing characters at line 1 column 3"},
        {std::string_view("{}\n\0", 4), "trailing characters at line 2 column 1"},
    };
    for (const auto& [text, message] : refused) EXPECT_EQ(read_record(text, empty_record).error().message(), message) << text;
}

TEST(TypedRecords, DeepNestingIsRefusedAndGenericValuesKeepTheLastKey)
{
    // A hundred thousand opening brackets would nest that deep, so the reader stops at its
    // recursion limit and reports a position.
    std::string deep(100000, '[');
    auto read = read_records(deep, user_record);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message().starts_with("recursion limit exceeded at line 1 column ")) << read.error().message();

    // Generic reading keeps the last value of a duplicated key, and dump() writes the result
    // compact with keys in alphabetical order.
    auto value = read_json_value(R"( {"b":1,"a":[true,null,1.5],"b":"last"} )");
    ASSERT_TRUE(value) << value.error().message();
    EXPECT_EQ(value->dump(), R"({"a":[true,null,1.5],"b":"last"})");
    // The trailing-character rule holds for generic values too.
    EXPECT_EQ(read_json_value("[] x").error().message(), "trailing characters at line 1 column 4");
}
