#pragma once

// Seeding the stand-in backend with a user's device and snapshot documents, for the restore's
// end-to-end tests and its benchmark.

#include "devbackend/devbackend.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace ostrilo::testing {

// Registers a device of the user through the REST interface, as an upload does; answers its id.
inline Result<std::string> add_device(const devbackend::DevBackend& backend, const devbackend::TestUser& user,
                                      const std::string& name)
{
    httplib::Client client(backend.url());
    httplib::Headers headers{{"apikey", backend.publishable_key()},
                             {"Authorization", "Bearer " + user.access_token},
                             {"Prefer", "return=representation"}};
    auto res = client.Post("/rest/v1/devices", headers, nlohmann::json{{"name", name}, {"user_id", user.id}}.dump(),
                           "application/json");
    if (!res) return fail("device insert: " + httplib::to_string(res.error()));
    if (res->status != 201) return fail("device insert: " + std::to_string(res->status) + " " + res->body);
    return nlohmann::json::parse(res->body).at(0).at("id").get<std::string>();
}

// Stores `document` under `path` in the bucket and adds the row that points to it; rows added
// later are newer.
inline Result<void> add_snapshot(devbackend::DevBackend& backend, const devbackend::TestUser& user,
                                 const std::string& device_id, const std::string& path, const std::string& document)
{
    if (auto stored = backend.put_object(path, document); !stored) return stored;
    httplib::Client client(backend.url());
    httplib::Headers headers{{"apikey", backend.publishable_key()}, {"Authorization", "Bearer " + user.access_token}};
    nlohmann::json row{{"device_id", device_id}, {"user_id", user.id}, {"storage_path", path},
                       {"size", document.size()}};
    auto res = client.Post("/rest/v1/snapshots", headers, row.dump(), "application/json");
    if (!res) return fail("snapshot insert: " + httplib::to_string(res.error()));
    if (res->status != 201) return fail("snapshot insert: " + std::to_string(res->status) + " " + res->body);
    return {};
}

} // namespace ostrilo::testing
