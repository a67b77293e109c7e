#pragma once

// Shared pieces of the device, upload and download suites: the stand-in with its endpoint, a
// runner for one operation, console capture, the fake Mac, and snapshots to store.

#include "devbackend/stand_in.hpp"
#include "scanner/snapshot.hpp"
#include "services/backend.hpp"
#include "support/fixtures.hpp"
#include "support/machine_tools.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrilo::devices_testing {

using testing::Console;
using testing::Lines;
using testing::lines_of;
using testing::run_captured;

// A snapshot whose texts hold non-ASCII characters, so its document has more bytes than characters.
inline scanner::Snapshot sample_snapshot(std::string hostname = "studio.local")
{
    scanner::Snapshot snapshot;
    snapshot.system = {.device_name = "Ana's Mac Studio",
                       .os = "macOS",
                       .os_version = "14.5",
                       .hostname = std::move(hostname),
                       .cpu = "Apple M2 Max",
                       .ram_gb = 64,
                       .disk_gb = 926};
    snapshot.applications = {"Safari", "Café Éditeur"};
    snapshot.brew_packages = {"git"};
    snapshot.git.version = "git version 2.45.1";
    snapshot.created_at = {.seconds = 1772874302, .nanoseconds = 0};
    return snapshot;
}

// The stand-in recording every request, with the endpoint the client uses for it.
class Backend : public devbackend::testing::StandIn {
protected:
    void SetUp() override { start({.record_requests = true}); }

    services::Endpoint endpoint() const { return {backend->url(), devbackend::testing::test_key}; }

    // The targets (path and query) of the requests received so far, in order.
    Lines targets() const
    {
        Lines result;
        for (const auto& request : backend->requests()) result.push_back(request.method + " " + request.target);
        return result;
    }

    // Inserts a snapshot row for the device through the REST interface.
    void snapshot_row(const devbackend::TestUser& owner, const std::string& device_id, const std::string& storage_path,
                      std::size_t size = 1)
    {
        auto res = post("/rest/v1/snapshots",
                        nlohmann::json{{"device_id", device_id},
                                       {"size", size},
                                       {"storage_path", storage_path},
                                       {"user_id", owner.id}}
                            .dump(),
                        as(owner.access_token));
        ASSERT_TRUE(res && res->status == 201) << (res ? res->body : httplib::to_string(res.error()));
    }

    // A row and its document, stored under `storage_path`.
    void stored_snapshot(const devbackend::TestUser& owner, const std::string& device_id, const std::string& storage_path,
                         const std::string& document)
    {
        std::string name = storage_path;
        while (name.starts_with('/')) name.erase(0, 1);
        auto put = backend->put_object(name, document);
        ASSERT_TRUE(put) << put.error().message();
        snapshot_row(owner, device_id, storage_path, document.size());
    }

    // The stored document, fetched as its owner.
    std::optional<std::string> object(const devbackend::TestUser& owner, const std::string& storage_path)
    {
        auto res = get("/storage/v1/object/authenticated/snapshots/" + storage_path, as(owner.access_token));
        if (!res || res->status != 200) return std::nullopt;
        return res->body;
    }
};

} // namespace ostrilo::devices_testing
