#include "stand_in.hpp"

namespace ostrilo::devbackend::testing {
namespace {

using nlohmann::json;

class Storage : public StandIn {
protected:
    void SetUp() override
    {
        // The base must run first, because it starts the backend that user() registers accounts
        // on.
        StandIn::SetUp();
        ana = user("ana@example.com");
        bob = user("bob@example.com");
    }

    // Posts the raw bytes under snapshots/<path> with the default application/json content type
    // and the user's bearer token; path is not encoded here.
    httplib::Result upload(const TestUser& who, const std::string& path, const std::string& bytes)
    {
        return post("/storage/v1/object/snapshots/" + path, bytes, as(who.access_token));
    }
    // encoded_path goes out exactly as written because the client's URL encoding is off, so
    // callers supply any percent escapes themselves.
    httplib::Result download(const TestUser& who, const std::string& encoded_path)
    {
        return get("/storage/v1/object/authenticated/snapshots/" + encoded_path, as(who.access_token));
    }
    // statusCode is a string in these bodies, and the tests expect HTTP status 400 on refusals
    // whatever statusCode says.
    static json refusal(const char* status, const char* error, const char* message)
    {
        return {{"statusCode", status}, {"error", error}, {"message", message}};
    }

    TestUser ana, bob;
};

TEST_F(Storage, UploadedDocumentComesBackWithItsContentType)
{
    const std::string path = ana.id + "/anas-mac/2026-03-07_09-05-02.json";
    const std::string document = R"({"device_name":"Ana’s Mac"})";
    auto stored = upload(ana, path, document);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->status, 200) << stored->body;
    json answer = json_of(stored);
    EXPECT_EQ(answer["Key"], "snapshots/" + path);
    // Only the length of Id is fixed here, not its content.
    EXPECT_EQ(answer["Id"].get<std::string>().size(), 36u);

    // The owner gets the stored bytes and content type back from both the authenticated route and
    // the plain object route.
    for (const char* route : {"/storage/v1/object/authenticated/snapshots/", "/storage/v1/object/snapshots/"}) {
        auto res = get(std::string(route) + path, as(ana.access_token));
        ASSERT_TRUE(res) << route;
        EXPECT_EQ(res->status, 200) << route;
        EXPECT_EQ(res->body, document) << route;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json") << route;
    }
}

TEST_F(Storage, PathSegmentsArePercentDecoded)
{
    // %20 and %2B decode to a space and a plus; the download spells the escape as lowercase %2b,
    // so hex case in escapes does not change the name.
    ASSERT_EQ(upload(ana, ana.id + "/my%20mac/a%2Bb.json", "{}")->status, 200);
    auto res = download(ana, ana.id + "/my%20mac/a%2bb.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{}");
    // The decoded name is the one stored: "+" in a path is a plus, not a space.
    EXPECT_EQ(json_of(upload(ana, ana.id + "/my%20mac/a+b.json", "{}"))["statusCode"], "409");
}

TEST_F(Storage, AnExistingNameIsADuplicate)
{
    const std::string path = ana.id + "/mac/same-second.json";
    // The refused second upload leaves the first content in place, as the last download shows.
    ASSERT_EQ(upload(ana, path, "first")->status, 200);
    auto again = upload(ana, path, "second");
    ASSERT_TRUE(again);
    // HTTP 400 carries statusCode 409 in the body.
    EXPECT_EQ(again->status, 400);
    EXPECT_EQ(again->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(json_of(again), refusal("409", "Duplicate", "The resource already exists"));
    EXPECT_EQ(download(ana, path)->body, "first");
}

TEST_F(Storage, OnlyTheFolderOfTheUsersIdIsTheirs)
{
    const std::string anas = ana.id + "/mac/a.json";
    ASSERT_EQ(upload(ana, anas, "{}")->status, 200);

    // Writing into another user's folder, writing a name with no folder and writing anonymously
    // all get this same row-level security refusal.
    const json policy = refusal("403", "Unauthorized", "new row violates row-level security policy");
    EXPECT_EQ(json_of(upload(bob, ana.id + "/mac/b.json", "{}")), policy);
    EXPECT_EQ(json_of(upload(ana, "top-level.json", "{}")), policy) << "a name without a folder is nobody's";
    EXPECT_EQ(json_of(post("/storage/v1/object/snapshots/" + ana.id + "/x.json", "{}", as())), policy) << "anonymous";

    // Forbidden reads look exactly like absent objects, so a reply never shows whether another
    // user's object exists; the public route answers not found for this bucket as well.
    const json missing = refusal("404", "not_found", "Object not found");
    for (const auto& [name, res] : {std::pair{"another user", download(bob, anas)},
                                    std::pair{"anonymous", get("/storage/v1/object/authenticated/snapshots/" + anas, as())},
                                    std::pair{"absent", download(ana, ana.id + "/mac/none.json")},
                                    std::pair{"public route", get("/storage/v1/object/public/snapshots/" + anas, as(ana.access_token))}}) {
        ASSERT_TRUE(res) << name;
        EXPECT_EQ(res->status, 400) << name;
        EXPECT_EQ(json_of(res), missing) << name;
    }
}

TEST_F(Storage, BadTokensNamesAndBucketsAreRefused)
{
    // A zero lifetime makes the token of the next user already expired by the time it is sent.
    backend->set_token_lifetime(std::chrono::seconds(0));
    TestUser expired = user("old@example.com");
    EXPECT_EQ(json_of(upload(expired, expired.id + "/a.json", "{}")), refusal("400", "InvalidJWT", "jwt expired"));
    EXPECT_EQ(json_of(download(expired, expired.id + "/a.json")), refusal("400", "InvalidJWT", "jwt expired"));
    // A token that is not a JWT at all is also InvalidJWT; only the error field is compared.
    EXPECT_EQ(json_of(get("/storage/v1/object/snapshots/x/a.json", as("opaque")))["error"], "InvalidJWT");

    // Names outside the service's safe ASCII set are refused at upload.
    auto accented = upload(ana, ana.id + "/%C3%A9t%C3%A9.json", "{}");
    // The message quotes the decoded name, so the escapes show up as the accented letters.
    EXPECT_EQ(json_of(accented), refusal("400", "InvalidKey", ("Invalid key: " + ana.id + "/été.json").c_str()));
    // The token and folder are valid here, so only the bucket name causes this refusal.
    EXPECT_EQ(json_of(post("/storage/v1/object/photos/" + ana.id + "/a.json", "{}", as(ana.access_token))),
              refusal("404", "Bucket not found", "Bucket not found"));
}

TEST_F(Storage, SeededObjectsCanHoldNamesThatUploadsRefuse)
{
    // put_object takes the decoded name directly; the download reaches it with percent escapes for
    // the accented letters and %20 for the space.
    ASSERT_TRUE(backend->put_object(ana.id + "/été/a b.json", "{\"x\":1}"));
    auto res = download(ana, ana.id + "/%C3%A9t%C3%A9/a%20b.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"x\":1}");
    // The folder rule holds for seeded objects too: bob gets the not-found refusal.
    EXPECT_EQ(download(bob, ana.id + "/%C3%A9t%C3%A9/a%20b.json")->status, 400);
}

TEST_F(Storage, MultipartUploadsStoreTheFilePart)
{
    // Only the part with a filename becomes the object; cacheControl is a plain form field and is
    // not stored.
    httplib::MultipartFormDataItems form = {
        {"cacheControl", "3600", "", ""},
        {"", "{\"from\":\"form\"}", "blob", "application/json"},
    };
    auto res = client->Post(("/storage/v1/object/snapshots/" + ana.id + "/form.json").c_str(), as(ana.access_token), form);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto back = download(ana, ana.id + "/form.json");
    EXPECT_EQ(back->body, "{\"from\":\"form\"}");
    // The stored content type is the file part's own type.
    EXPECT_EQ(back->get_header_value("Content-Type"), "application/json");
}

} // namespace
} // namespace ostrilo::devbackend::testing
