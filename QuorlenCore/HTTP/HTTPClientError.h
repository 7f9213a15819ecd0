#pragma once

#include <stdexcept>
#include <string>

namespace quorlen {

// A failure of the HTTPS client itself: no connection, name resolution, TLS (an untrusted or
// mismatched peer certificate included), the request time-out. what() is the client's own
// message; `code` is the client's numeric error code, for diagnostics only.
class HTTPClientError : public std::runtime_error {
public:
    HTTPClientError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

}  // namespace quorlen
