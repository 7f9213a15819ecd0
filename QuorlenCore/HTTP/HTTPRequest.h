#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace quorlen {

using HTTPHeaders = std::map<std::string, std::string>;

// One request. `url` is an absolute URL text; `body` holds bytes, empty meaning no body.
struct HTTPRequest {
    std::string method;
    std::string url;
    HTTPHeaders headers;
    std::string body;

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

struct HTTPResponse {
    std::int64_t statusCode = 0;
    HTTPHeaders headers;
    std::string body;

    friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

}  // namespace quorlen
