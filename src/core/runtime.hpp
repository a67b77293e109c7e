#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <thread>
#include <vector>

namespace ostrilo {

// The multi-threaded asynchronous task runtime: one io_context served by one worker per hardware
// thread. Command handlers run on it as coroutines.
class Runtime {
public:
    explicit Runtime(std::size_t workers = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& context() { return m_context; }
    boost::asio::io_context::executor_type executor() { return m_context.get_executor(); }

    // Lets the workers finish once no work is left, and joins them.
    void join();

private:
    boost::asio::io_context m_context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_workers;
};

} // namespace ostrilo
