#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <utility>

namespace ostrilo::testing {

// Runs an operation to its end on a private io_context of the calling thread. Header-only, so
// that benchmarks use it without the test libraries.
template <typename T>
T run_now(boost::asio::awaitable<T> operation)
{
    boost::asio::io_context context;
    auto future = boost::asio::co_spawn(context, std::move(operation), boost::asio::use_future);
    context.run();
    return future.get();
}

} // namespace ostrilo::testing
