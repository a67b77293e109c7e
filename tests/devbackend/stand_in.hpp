#pragma once

#include "devbackend/devbackend.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace ostrilo::devbackend::testing {

inline constexpr const char* test_key = "sb_publishable_test_key";

// A stand-in on a free port, in memory, with cheap password hashes, and a client for it.
class StandIn : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    void start(Options options)
    {
        client.reset();
        backend.reset();
        options.publishable_key = test_key;
        options.password_iterations = 1000;
        auto started = DevBackend::start(std::move(options));
        ASSERT_TRUE(started) << started.error().message();
        backend = std::move(*started);
        client = std::make_unique<httplib::Client>(backend->url());
        // Targets go out exactly as written, as the application's HTTP client sends them.
        client->set_url_encode(false);
    }

    // The gateway key, and the user's token when one is given.
    static httplib::Headers as(const std::string& token = "")
    {
        httplib::Headers headers{{"apikey", test_key}};
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return headers;
    }

    httplib::Result post(const std::string& target, const std::string& body, httplib::Headers headers = as(),
                         const char* content_type = "application/json")
    {
        return client->Post(target, headers, body, content_type);
    }

    httplib::Result get(const std::string& target, httplib::Headers headers = as()) { return client->Get(target, headers); }

    TestUser user(const std::string& email)
    {
        auto made = backend->create_user(email, "password-1");
        EXPECT_TRUE(made) << made.error().message();
        return made.value_or(TestUser{});
    }

    // Inserts a device for the user and answers its id.
    std::string device(const TestUser& owner, const std::string& name)
    {
        auto headers = as(owner.access_token);
        headers.emplace("Prefer", "return=representation");
        auto res = post("/rest/v1/devices", nlohmann::json{{"name", name}, {"user_id", owner.id}}.dump(), headers);
        EXPECT_TRUE(res && res->status == 201) << (res ? res->body : httplib::to_string(res.error()));
        if (!res || res->status != 201) return {};
        return nlohmann::json::parse(res->body).at(0).at("id").get<std::string>();
    }

    static nlohmann::json json_of(const httplib::Result& res)
    {
        if (!res) return nullptr;
        return nlohmann::json::parse(res->body, nullptr, false);
    }

    std::unique_ptr<DevBackend> backend;
    std::unique_ptr<httplib::Client> client;
};

} // namespace ostrilo::devbackend::testing
