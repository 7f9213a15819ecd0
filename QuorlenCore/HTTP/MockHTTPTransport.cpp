/*
 * Answers requests from a table of canned stubs and records what was sent for later inspection.
 * One mutex guards both the table and the record, so threads may set stubs, send and read the
 * record at the same time.
 */
#include "QuorlenCore/HTTP/MockHTTPTransport.h"

#include <utility>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/URL.h"

namespace quorlen {

namespace {

// The path of a URL text without query or fragment; for a text that is no URL, the text up to
// the first "?" or "#".
std::string pathOf(std::string_view url) {
    if (std::optional<URLComponents> parsed = URLComponents::parse(url)) return parsed->path;
    // When neither mark occurs, the search gives npos and substr takes the whole text.
    return std::string(url.substr(0, url.find_first_of("?#")));
}

}  // namespace

MockHTTPTransport::MockHTTPTransport(std::map<std::string, Stub> stubs) : stubs_(std::move(stubs)) {}

void MockHTTPTransport::setStub(std::string key, Stub stub) {
    std::lock_guard lock(mutex_);
    stubs_.insert_or_assign(std::move(key), std::move(stub));
}

HTTPResponse MockHTTPTransport::send(const HTTPRequest& request) const {
    const std::string path = pathOf(request.url);
    std::lock_guard lock(mutex_);
    // Recorded before the lookup, so a request without a stub still appears in the record although
    // send throws.
    requests_.push_back(RecordedRequest{request.method, request.url, request.headers, request.body});
    auto found = stubs_.find(path);
    // A stub keyed by the full URL is used only when none is keyed by the path alone.
    if (found == stubs_.end()) found = stubs_.find(request.url);
    if (found == stubs_.end()) throw VPNError::transport("No stub for " + path);
    const Stub& stub = found->second;
    return HTTPResponse{stub.status, stub.headers, stub.body};
}

std::vector<RecordedRequest> MockHTTPTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<RecordedRequest> MockHTTPTransport::lastRequest() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back();
}

std::vector<RecordedRequest> MockHTTPTransport::requestsForPath(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& request : requests_) {
        if (pathOf(request.url) == path) out.push_back(request);
    }
    return out;
}

}  // namespace quorlen
