#pragma once

// Shared pieces of the device, upload and download suites: the stand-in with its endpoint, a
// runner for one operation, console capture, and snapshots to store.

#include "devbackend/stand_in.hpp"
#include "scanner/snapshot.hpp"
#include "services/backend.hpp"
#include "support/fixtures.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace ostrilo::devices_testing {

using Lines = std::vector<std::string>;

inline Lines lines_of(const std::string& text)
{
    Lines lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// What an operation wrote to descriptors 1 and 2.
struct Console {
    std::string out;
    std::string err;
    Lines out_lines() const { return lines_of(out); }
    Lines err_lines() const { return lines_of(err); }
};

// Runs the operation to its end on a private io_context, descriptors 1 and 2 pointed at files.
template <typename T>
std::pair<T, Console> run_captured(boost::asio::awaitable<T> operation)
{
    testing::TempDir folder;
    auto out_path = folder.path() / "out", err_path = folder.path() / "err";
    std::fflush(stdout);
    std::fflush(stderr);
    int saved_out = ::dup(1), saved_err = ::dup(2);
    int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::close(out_fd);
    ::close(err_fd);
    std::optional<T> result;
    {
        boost::asio::io_context context;
        auto future = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
        context.run();
        result.emplace(future.get());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    return {std::move(*result), Console{testing::read_file(out_path), testing::read_file(err_path)}};
}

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
