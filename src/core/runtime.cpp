/*
 * Runs one io_context on a pool of threads, kept alive by a work guard until join.
 */
#include "core/runtime.hpp"

namespace ostrilo {

// Zero workers means one per hardware thread, at least one; the same count is the context's
// concurrency hint.
Runtime::Runtime(std::size_t workers)
    : m_context(static_cast<int>(workers ? workers : std::max(1u, std::thread::hardware_concurrency())))
    , m_guard(m_context.get_executor())
{
    if (!workers) workers = std::max(1u, std::thread::hardware_concurrency());
    m_workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) m_workers.emplace_back([this] { m_context.run(); });
}

Runtime::~Runtime() { join(); }

void Runtime::join()
{
    m_guard.reset();
    for (auto& worker : m_workers)
        if (worker.joinable()) worker.join();
    m_workers.clear();
}

} // namespace ostrilo
