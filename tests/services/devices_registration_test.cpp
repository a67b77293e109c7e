// Device registration against the stand-in: lookup, insert, refetch, and their failures.

#include "devices_support.hpp"

#include "services/device_service.hpp"

using namespace ostrilo;
using namespace ostrilo::devices_testing;
using devbackend::Fault;

namespace {

class Registration : public Backend {
protected:
    std::pair<Result<std::string>, Console> register_device(const devbackend::TestUser& owner, const std::string& name,
                                                            std::optional<std::string> token = std::nullopt)
    {
        // The token is optional so tests can pass a refused or unsendable one; otherwise the
        // owner's own is used.
        return run_captured(
            services::get_or_create_device(endpoint(), owner.id, name, token.value_or(owner.access_token)));
    }

    // The user's devices as the table holds them, oldest first.
    nlohmann::json devices_of(const devbackend::TestUser& owner)
    {
        // Ordered by created_at ascending, so index i is the i-th device created.
        return json_of(get("/rest/v1/devices?user_id=eq." + owner.id + "&select=id,name&order=created_at.asc",
                           as(owner.access_token)));
    }
};

} // namespace

TEST_F(Registration, CreatesTheDeviceOnceAndFindsItAfterwards)
{
    auto ana = user("ana@example.com");
    auto [created, first] = register_device(ana, "Ana's Mac");
    ASSERT_TRUE(created) << created.error().message();
    // A new device is announced on stdout only, with the id that get_or_create_device returns.
    EXPECT_EQ(first.out_lines(), Lines{"Created new device: " + *created});
    EXPECT_EQ(first.err, "");

    auto [found, second] = register_device(ana, "Ana's Mac");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, *created);
    EXPECT_EQ(second.out_lines(), Lines{"Existing device found: " + *created});

    // Lookup, insert; then the second call's lookup alone. The filters go out form-encoded.
    std::string lookup = "GET /rest/v1/devices?user_id=eq." + ana.id + "&name=eq.Ana%27s+Mac";
    // The second call finds the row, so it sends no insert.
    EXPECT_EQ(targets(), (Lines{lookup, "POST /rest/v1/devices", lookup}));
    auto requests = backend->requests();
    auto devices = devices_of(ana);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["name"], "Ana's Mac");
    // The insert asks for the row back in its response; the lookup (checked below) carries no
    // Prefer header.
    EXPECT_EQ(requests[1].header("Prefer"), "return=representation");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + ana.access_token);
    // The body holds name before user_id.
    EXPECT_EQ(requests[1].body, R"({"name":"Ana's Mac","user_id":")" + ana.id + R"("})");
    EXPECT_FALSE(requests[0].has_header("Prefer"));
}

TEST_F(Registration, NamesAreUsedExactlyAsGiven)
{
    struct Case {
        std::string name;
        std::string sent;
    };
    // Each name goes into the filter unchanged apart from encoding; for example "a&name=eq.x" is
    // sent as a%26name%3Deq.x, so its & and = cannot start a second filter.
    const Case cases[] = {
        {"  Mac  ", "name=eq.++Mac++"},
        {"mac", "name=eq.mac"},      // another device than "Mac": no change of case
        {"", "name=eq."},            // an empty name is a name
        {"a&name=eq.x", "name=eq.a%26name%3Deq.x"},
        {"Café", "name=eq.Caf%C3%A9"},
    };
    auto ana = user("ana@example.com");
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        backend->clear_requests();
        auto [id, console] = register_device(ana, c.name);
        ASSERT_TRUE(id) << "name: '" << c.name << "': " << id.error().message();
        ids.push_back(*id);
        ASSERT_FALSE(targets().empty());
        // The name filter is the last parameter of the first request's query.
        EXPECT_TRUE(targets()[0].ends_with("&" + c.sent)) << "name: '" << c.name << "' sent " << targets()[0];
    }
    auto devices = devices_of(ana);
    // Five rows prove every name, including the empty one and "mac" next to "Mac", created its own
    // device.
    ASSERT_EQ(devices.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(devices[i]["name"], cases[i].name);
        EXPECT_EQ(devices[i]["id"], ids[i]);
    }
}

// With two rows of the same name the lookup takes the first; a single request shows no insert was
// attempted.
TEST_F(Registration, TheFirstOfTwoDevicesOfOneNameWins)
{
    auto ana = user("ana@example.com");
    std::string first = device(ana, "Mac");
    device(ana, "Mac");
    backend->clear_requests();
    auto [id, console] = register_device(ana, "Mac");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, first);
    EXPECT_EQ(console.out_lines(), Lines{"Existing device found: " + first});
    EXPECT_EQ(targets().size(), 1u);
}

TEST_F(Registration, AnInsertAnsweredWithoutTheRowIsRefetched)
{
    auto ana = user("ana@example.com");
    std::string id = device(ana, "Mac");
    backend->clear_requests();
    // The lookup misses the row, and the insert answers as a backend that ignores `Prefer`.
    backend->inject_fault({.method = "GET", .path_prefix = "/rest/v1/devices", .status = 200, .body = "[]", .times = 1});
    backend->inject_fault({.method = "POST", .path_prefix = "/rest/v1/devices", .status = 201, .body = "", .times = 1});
    auto [found, console] = register_device(ana, "Mac");
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found, id);
    // The insert path was taken, so the creation line is printed, yet the id is the existing
    // row's, found by the third request that fetches it again.
    EXPECT_EQ(console.out_lines(), Lines{"Created new device: " + id});
    EXPECT_EQ(targets().size(), 3u);
}

TEST_F(Registration, FailuresNameTheirStepAndStopThere)
{
    struct Case {
        std::string what;
        std::vector<Fault> faults;  // applied in order: lookup, then insert, then refetch
        std::string message_start;
        std::string message_end;
        std::size_t requests;
    };
    // Also used as the refetch answer in the last case, since the refetch is a GET on the same
    // path.
    const Fault lookup_misses{.method = "GET", .path_prefix = "/rest/v1/devices", .status = 200, .body = "[]", .times = 1};
    // No body: an empty answer is what sends the code on to refetch.
    const Fault insert_without_row{.method = "POST", .path_prefix = "/rest/v1/devices", .status = 201, .times = 1};
    const std::string object = R"({"id":"d1","user_id":"u1","name":"Mac"})";
    const std::string null_name = R"([{"id":"d1","user_id":"u1","name":null}])";
    const std::string refusal = R"({"code":"XX000","details":null,"hint":null,"message":"down"})";
    // Each step's failure stops there, so the request count is 1, 2 or 3 for lookup, insert or
    // refetch; an insert answering "[]" fails at once, unlike an empty body, which is refetched.
    const Case cases[] = {
        {"lookup refused", {{.method = "GET", .status = 503, .body = refusal, .times = 1}},
         "Device lookup failed: 503 Service Unavailable " + refusal, "", 1},
        {"lookup answers an object", {{.method = "GET", .status = 200, .body = object, .times = 1}},
         "Device lookup response decode failed: invalid type: map, expected a sequence at line 1 column ", " (" + object + ")", 1},
        {"lookup row with a null name", {{.method = "GET", .status = 200, .body = null_name, .times = 1}},
         "Device lookup response decode failed: invalid type: null, expected a string at line 1 column ", " (" + null_name + ")", 1},
        {"insert refused", {lookup_misses, {.method = "POST", .status = 409, .body = refusal, .times = 1}},
         "Device creation failed: 409 Conflict " + refusal, "", 2},
        {"insert answers an empty list", {lookup_misses, {.method = "POST", .status = 201, .body = "[]", .times = 1}},
         "Device creation failed: empty response", "", 2},
        {"refetch refused", {lookup_misses, insert_without_row, {.method = "GET", .status = 500, .body = refusal, .times = 1}},
         "Device refetch failed: 500 Internal Server Error " + refusal, "", 3},
        {"refetch unreadable", {lookup_misses, insert_without_row, {.method = "GET", .status = 200, .body = "", .times = 1}},
         "Device refetch response decode failed: EOF while parsing a value at line 1 column 0 ()", "", 3},
        {"refetch finds nothing", {lookup_misses, insert_without_row, lookup_misses},
         "Device creation failed: no device found after insert", "", 3},
    };
    auto ana = user("ana@example.com");
    for (const auto& c : cases) {
        backend->clear_faults();
        backend->clear_requests();
        // Each fault is consumed once, in order, by the matching request.
        for (const auto& fault : c.faults) backend->inject_fault(fault);
        auto [id, console] = register_device(ana, "Mac");
        ASSERT_FALSE(id) << c.what;
        const std::string& message = id.error().message();
        EXPECT_TRUE(message.starts_with(c.message_start) && message.ends_with(c.message_end))
            << c.what << ": " << message;
        // With no end to match, the whole message must equal the start exactly.
        if (c.message_end.empty()) EXPECT_EQ(message, c.message_start) << c.what;
        EXPECT_EQ(targets().size(), c.requests) << c.what;
        // A failed registration prints nothing on either stream.
        EXPECT_EQ(console.out, "") << c.what;
        EXPECT_EQ(console.err, "") << c.what;
    }
}

TEST_F(Registration, ARefusedTokenOrAnUnsendableOneSendsNoInsert)
{
    auto ana = user("ana@example.com");
    auto [refused, console] = register_device(ana, "Mac", "not-a-token");
    ASSERT_FALSE(refused);
    // The refused lookup is the only request; no insert follows it.
    EXPECT_TRUE(refused.error().message().starts_with("Device lookup failed: 401 Unauthorized {")) << refused.error().message();
    EXPECT_EQ(targets().size(), 1u);

    backend->clear_requests();
    // A token holding a line break cannot go into a header, so the call fails before any request
    // is sent.
    auto [unsendable, ignored] = register_device(ana, "Mac", ana.access_token + "\nX-Other: 1");
    ASSERT_FALSE(unsendable);
    EXPECT_TRUE(targets().empty());
}
