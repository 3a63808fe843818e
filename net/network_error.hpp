#pragma once
#include <stdexcept>

namespace tarnwick::net {

// A transport failure of the HTTP client (time-out, refused connection, TLS, name lookup,
// cancellation), with the client's own text. Never a PatchError: callers may retry it.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tarnwick::net
