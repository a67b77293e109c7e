/*
 * Helper for the restore tests that reduces recorded fake-tool calls to their argument lists, in
 * call order, so a test can compare them with one nested vector literal.
 */
#pragma once

#include "scanner/snapshot.hpp"
#include "support/fixtures.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace ostrilo::testing {

inline std::vector<std::vector<std::string>> args_of(const std::vector<FakeCall>& calls)
{
    std::vector<std::vector<std::string>> result;
    for (const auto& call : calls) result.push_back(call.args);
    return result;
}

} // namespace ostrilo::testing
