#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/HTTP/HTTPTransport.h"

namespace quorlen {

// A copy of one request as the scripted transport received it.
struct RecordedRequest {
    std::string method;
    std::string url;
    HTTPHeaders headers;
    std::string body;

    friend bool operator==(const RecordedRequest&, const RecordedRequest&) = default;
};

// A transport that answers from canned responses and records every request, for exercising the
// client and the discovery code without a server. A serial service: every operation may be
// called from any thread and runs under the transport's own lock.
class MockHTTPTransport final : public HTTPTransport {
public:
    struct Stub {
        std::int64_t status = 200;
        std::string body;
        HTTPHeaders headers;

        friend bool operator==(const Stub&, const Stub&) = default;
    };

    // Keys are either a URL path ("/api/v1/me") or a whole absolute URL text.
    explicit MockHTTPTransport(std::map<std::string, Stub> stubs = {});

    // Replaces any stub under the same key.
    void setStub(std::string key, Stub stub);

    // Records the request, then answers the stub under its URL path (query left out), else the
    // stub under its whole URL text, whatever the status. No scheme check, size limit or
    // time-out. Throws VPNError::transport("No stub for " + path) when neither exists.
    HTTPResponse send(const HTTPRequest& request) const override;

    std::vector<RecordedRequest> requests() const;  // oldest first
    std::optional<RecordedRequest> lastRequest() const;
    // The recorded requests whose URL path equals `path` exactly, oldest first.
    std::vector<RecordedRequest> requestsForPath(std::string_view path) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Stub> stubs_;
    mutable std::vector<RecordedRequest> requests_;
};

}  // namespace quorlen
