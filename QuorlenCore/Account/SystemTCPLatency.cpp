#include "QuorlenCore/Account/SystemTCPLatency.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <stop_token>

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Task.h"

namespace quorlen {

namespace {

constexpr const char* noUsableAddress = "节点没有可测速的地址";
constexpr const char* unresolvable = "节点地址无法解析";
constexpr const char* timedOut = "测速超时";
constexpr const char* failed = "测速失败";

std::int64_t monotonicNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class AddressList {
public:
    explicit AddressList(addrinfo* list) : list_(list) {}
    ~AddressList() {
        if (list_) freeaddrinfo(list_);
    }
    AddressList(const AddressList&) = delete;
    AddressList& operator=(const AddressList&) = delete;
    addrinfo* get() const { return list_; }

private:
    addrinfo* list_;
};

class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// A descriptor that becomes readable once the current task is cancelled, for a poll to wait on
// beside its socket. None (-1) when the thread runs no task, or when no eventfd is to be had:
// the wait then ends only at its limit.
class CancellationSignal {
public:
    CancellationSignal() {
        std::stop_token token = this_task::stopToken();
        if (!token.stop_possible()) return;
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd_ >= 0) raise_.emplace(std::move(token), Raise{fd_});
    }
    ~CancellationSignal() {
        raise_.reset();  // waits for a callback under way, which writes to the descriptor
        if (fd_ >= 0) ::close(fd_);
    }
    CancellationSignal(const CancellationSignal&) = delete;
    CancellationSignal& operator=(const CancellationSignal&) = delete;
    int fd() const { return fd_; }

private:
    struct Raise {
        int fd;
        void operator()() const noexcept {
            const std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        }
    };
    int fd_ = -1;
    std::optional<std::stop_callback<Raise>> raise_;
};

enum class Attempt { connected, waitRanOut, failed, cancelled };

// Waits for the socket to become writable within the limit; neither a signal nor a poll that
// wakes a little early ends the wait before the limit has passed, but the task's cancellation
// ends it at once.
Attempt awaitConnect(int fd, int limitMilliseconds, const CancellationSignal& cancellation) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
    for (;;) {
        // Rounded up: cutting the time left to whole milliseconds would give up short of the limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // poll ignores an entry whose descriptor is negative.
        pollfd entries[2] = {{fd, POLLOUT, 0}, {cancellation.fd(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready == 0) {
            if (std::chrono::steady_clock::now() < deadline) continue;
            return Attempt::waitRanOut;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Attempt::failed;
        }
        if (entries[1].revents != 0) return Attempt::cancelled;
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) return Attempt::failed;
        return Attempt::connected;
    }
}

}  // namespace

int SystemTCPLatency::waitLimitMilliseconds(double timeout) {
    if (timeout > maximumWaitMilliseconds / 1000.0) return maximumWaitMilliseconds;
    const double milliseconds = timeout * 1000;
    if (std::isnan(milliseconds) || milliseconds < 1) return 1;
    return static_cast<int>(std::trunc(milliseconds));
}

std::vector<SystemTCPLatency::ResolvedAddress> SystemTCPLatency::systemResolution(const std::string& host,
                                                                                 const std::string& service) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    AddressList addresses(status == 0 ? found : nullptr);
    std::vector<ResolvedAddress> resolved;
    for (addrinfo* entry = addresses.get(); entry != nullptr; entry = entry->ai_next) {
        ResolvedAddress address{entry->ai_family, entry->ai_socktype, entry->ai_protocol, {}};
        if (entry->ai_addr != nullptr) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(entry->ai_addr);
            address.socketAddress.assign(bytes, bytes + entry->ai_addrlen);
        }
        resolved.push_back(std::move(address));
    }
    return resolved;
}

std::int64_t SystemTCPLatency::probe(const std::string& host, std::int64_t port, double timeout) {
    return probe(host, port, timeout, systemResolution);
}

std::int64_t SystemTCPLatency::probe(const std::string& host, std::int64_t port, double timeout,
                                     const Resolution& resolve) {
    if (host.empty() || port < 1 || port > 65535) throw VPNError::invalidConfiguration(noUsableAddress);
    // A NUL would silently cut the name short for the resolver.
    if (host.find('\0') != std::string::npos) throw VPNError::transport(unresolvable);

    const std::vector<ResolvedAddress> addresses = resolve(host, std::to_string(port));
    if (addresses.empty()) throw VPNError::transport(unresolvable);

    const int limit = waitLimitMilliseconds(timeout);
    const CancellationSignal cancellation;
    bool aWaitRanOut = false;
    for (const ResolvedAddress& entry : addresses) {
        Socket socket(::socket(entry.family, entry.socketType | SOCK_CLOEXEC, entry.protocol));
        if (socket.fd() < 0) continue;
        const int flags = ::fcntl(socket.fd(), F_GETFL);
        if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) < 0) continue;
        if (entry.socketAddress.empty() || entry.socketAddress.size() > sizeof(sockaddr_storage)) continue;
        sockaddr_storage target{};
        std::memcpy(&target, entry.socketAddress.data(), entry.socketAddress.size());

        const std::int64_t start = monotonicNanoseconds();
        Attempt attempt = Attempt::connected;
        if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&target),
                      static_cast<socklen_t>(entry.socketAddress.size())) != 0) {
            // Only a connect still under way is worth waiting for. Any other error (no route, a
            // multicast or broadcast address) has already been handed back here, and the socket
            // would then poll as ready with no pending error.
            attempt = errno == EINPROGRESS || errno == EINTR ? awaitConnect(socket.fd(), limit, cancellation)
                                                             : Attempt::failed;
        }
        if (attempt == Attempt::cancelled) throw CancellationError();
        if (attempt == Attempt::waitRanOut) aWaitRanOut = true;
        if (attempt != Attempt::connected) continue;
        const std::int64_t end = monotonicNanoseconds();
        return (end - start) / 1000000;
    }
    throw VPNError::transport(aWaitRanOut ? timedOut : failed);
}

std::int64_t SystemTCPLatency::measure(const EndpointAddress& address) const {
    const std::string host = address.host;
    const std::int64_t port = address.port;
    const double limit = timeout;
    // A task of its own: it does not inherit the caller's cancellation, and value() waits for
    // the probe to finish even when the caller is cancelled meanwhile. Only the process exit
    // cancels it.
    Task<std::int64_t> task([host, port, limit] { return probe(host, port, limit); });
    return task.value();
}

}  // namespace quorlen
