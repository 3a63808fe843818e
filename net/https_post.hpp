#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "net/network_error.hpp"
#include "platform/secret_buffer.hpp"

namespace tarnwick::net {

struct PostOptions {
    std::string url;
    std::string extraCaPem;  // a CA trusted besides the system store (test and demo builds)
    std::chrono::milliseconds withoutData{std::chrono::seconds(10)};
    std::chrono::milliseconds whole{std::chrono::seconds(15)};
};

struct PostAnswer {
    std::optional<long> status;  // absent when no complete status line arrived
    bool oversized = false;      // the accepted answer's body did not fit the buffer
    bool notHttp = false;        // the peer did not answer in HTTP
};

// One HTTPS POST of a JSON body (only Content-Type is added) under the rules every request
// of the launcher follows. The answer is decided when its headers are complete: the body of
// an answer with `acceptedStatus` is read into `body` up to its capacity, any other answer
// ends at its headers, unread. Transport failures throw NetworkError with the client's text.
PostAnswer postJson(const PostOptions& options, std::string_view json, long acceptedStatus,
                    platform::SecretBuffer& body);

}  // namespace tarnwick::net
