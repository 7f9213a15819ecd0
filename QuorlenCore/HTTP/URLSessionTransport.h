#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/HTTP/NoRedirectDelegate.h"

namespace quorlen {

// An ephemeral HTTPS session: everything it learns (connections, TLS sessions, DNS answers,
// cookies) lives in memory for the session's life and nothing is written to disk. Idle
// connections are kept and reused by later transfers to the same origin. Peers are always
// verified, against the system trust store, or against $SSL_CERT_FILE / $SSL_CERT_DIR when set
// (read when the session is built). Redirects are put to the delegate, which refuses them.
// Any thread; several transfers may run at once, each on its caller's thread.
class HTTPSession {
public:
    struct Limits {
        std::chrono::milliseconds timeout;  // the whole transfer, connection set-up included
        std::size_t maximumBodyBytes;       // checked while receiving
    };

    explicit HTTPSession(std::shared_ptr<const NoRedirectDelegate> delegate);
    ~HTTPSession();
    HTTPSession(const HTTPSession&) = delete;
    HTTPSession& operator=(const HTTPSession&) = delete;

    // A new session with a new NoRedirectDelegate.
    static std::shared_ptr<HTTPSession> ephemeral();

    const std::shared_ptr<const NoRedirectDelegate>& delegate() const;

    // Sends the request exactly as given (method, URL, header fields; no body when the body is
    // empty) and blocks until the whole answer is in. Every status is an answer. Throws
    // HTTPClientError for the client's own failures (connection, TLS, time-out),
    // CancellationError when the current task is cancelled (the transfer is aborted),
    // VPNError::transport("Response too large") as soon as the body passes the limit, and
    // VPNError::invalidConfiguration for a header field holding a line break or NUL.
    HTTPResponse perform(const HTTPRequest& request, const Limits& limits) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The HTTPS transport of the control plane and the discovery channels. Copies share the session.
class URLSessionTransport final : public HTTPTransport {
public:
    static constexpr std::size_t maximumResponseBytes = 262144;
    static constexpr std::chrono::milliseconds requestTimeout{4000};

    explicit URLSessionTransport(std::shared_ptr<const HTTPSession> session);

    // Refuses any URL whose scheme is not "https" (any letter case) with
    // VPNError::invalidConfiguration("HTTPS is required for control-plane credentials.") before
    // anything is sent; otherwise as HTTPSession::perform with a 4-second limit and a
    // 262144-byte body cap (exactly 262144 passes). Blocks; any thread.
    HTTPResponse send(const HTTPRequest& request) const override;

    std::shared_ptr<const HTTPSession> session;
};

}  // namespace quorlen
