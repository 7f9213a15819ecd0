#pragma once

// Small fakes for the control-plane client's collaborators.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Client/TokenProviding.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Time.h"

namespace quorlen {

// A transport that records every request and answers through a function of the request (which
// may throw, for instance to fail one origin and answer another). Any thread.
class FunctionTransport final : public HTTPTransport {
public:
    using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

    explicit FunctionTransport(Handler handler) : handler_(std::move(handler)) {}

    HTTPResponse send(const HTTPRequest& request) const override {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        return handler_(request);
    }

    std::vector<HTTPRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    Handler handler_;
    mutable std::mutex mutex_;
    mutable std::vector<HTTPRequest> requests_;
};

// A token store that ignores every write and always answers the token it was made with.
class IgnoringTokenStore final : public TokenProviding {
public:
    explicit IgnoringTokenStore(std::optional<std::string> held = std::nullopt) : held_(std::move(held)) {}
    std::optional<std::string> token() const override { return held_; }
    void store(std::optional<std::string>) override {}

private:
    std::optional<std::string> held_;
};

// The object with a "signature" member holding the HMAC-SHA256 (lower-case hex) of its
// canonical text (sorted keys, "/" unescaped) keyed with `secret`, written compactly.
std::string hmacSignedAnswer(JSONObject object, std::string_view secret);

// A signed node-list answer: the given nodes, each given an "expires_at" an hour after `now`, and
// an "issued_at" of `now`.
std::string hmacSignedNodeList(JSONArray nodes, std::string_view secret, Date now);

}  // namespace quorlen
