#pragma once
// Small helpers shared by the header tests.

#include "net/HttpHeaders.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace headertest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs of a set in order, read through the positional lookups.
inline Pairs pairsOf(const net::HttpHeaders& headers) {
    Pairs pairs;
    for (int32_t i = 0;; ++i) {
        auto name = headers.getHeaderKey(i);
        if (!name) break;
        pairs.emplace_back(*name, headers.getHeader(i).value_or("<none>"));
    }
    return pairs;
}

// The message of the failure of kind E that action raises.
template <typename E, typename F>
std::string failureOf(F&& action) {
    try {
        action();
    } catch (const E& e) {
        return e.getMessage();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected failure: " << platform::describe(e);
        return "<other failure>";
    }
    ADD_FAILURE() << "expected a failure";
    return "<no failure>";
}

}  // namespace headertest
