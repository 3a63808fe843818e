#pragma once
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "records/patch_error.hpp"

namespace tarnwick::test {

// What a call ended with, in one comparable word: the PatchError's message, "library
// error" for any other exception (platform, JSON reader, crypto), or "ok".
template <typename Call>
std::string outcomeOf(Call&& call) {
    try {
        call();
    } catch (const PatchError& error) {
        return error.what();
    } catch (const std::exception&) {
        return "library error";
    }
    return "ok";
}

// Names parameterised rows after their `name` field.
struct RowName {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

inline constexpr const char* ok = "ok";
inline constexpr const char* libraryError = "library error";

}  // namespace tarnwick::test
