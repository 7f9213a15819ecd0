#pragma once

// Helpers for the record tests: decode from JSON text, and check how a read failed.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen::modeltest {

template <class T>
T decode(std::string_view json) {
    return T::decodeJSON(parseJSON(json));
}

template <class T>
std::string encode(const T& value) {
    return writeDefault(value.encodeJSON());
}

// The failure a read raised, or none when it read.
template <class T>
std::optional<DecodingError> decodingFailure(std::string_view json) {
    try {
        decode<T>(json);
    } catch (const DecodingError& e) {
        return e;
    }
    return std::nullopt;
}

template <class T>
void expectDecodingFailure(std::string_view json, DecodingError::Kind kind, const std::string& path) {
    std::optional<DecodingError> failure = decodingFailure<T>(json);
    ASSERT_TRUE(failure.has_value()) << json << " read without failure";
    EXPECT_EQ(failure->kind(), kind) << json << ": " << failure->what();
    EXPECT_EQ(failure->path(), path) << json << ": " << failure->what();
}

}  // namespace quorlen::modeltest
