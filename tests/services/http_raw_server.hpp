#pragma once

#include "core/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// A bare HTTP/1.1 server on 127.0.0.1 for the client's edge cases: it keeps each request exactly
// as it arrived (header order and spelling included) and answers with the bytes a test gives, so
// statuses, charsets, redirects and broken answers can be shaped freely. Each connection gets one
// answer and is closed; every connection is served on a thread of its own.
namespace ostrilo::testing {

struct RawRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

// Answers the raw bytes to send back, or nullopt to close the connection without an answer.
using RawHandler = std::function<std::optional<std::string>(const RawRequest&)>;

class RawServer {
public:
    explicit RawServer(RawHandler handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<RawRequest> requests() const;
    int connections() const { return m_connections; }

private:
    void accept_loop();
    void serve(int fd);

    RawHandler m_handler;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_mutex;
    std::vector<RawRequest> m_requests;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

// "HTTP/1.1 <status> <reason>" with the headers, a Content-Length and "Connection: close".
std::string raw_response(int status, std::string_view reason, std::vector<std::pair<std::string, std::string>> headers,
                         std::string_view body);

// Runs a task on the runtime and waits for its result on the calling thread.
template <typename T>
T run_task(Runtime& runtime, boost::asio::awaitable<T> task)
{
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(runtime.executor(), std::move(task), [&promise](std::exception_ptr error, T value) {
        if (error) promise.set_exception(error);
        else promise.set_value(std::move(value));
    });
    return future.get();
}

} // namespace ostrilo::testing
