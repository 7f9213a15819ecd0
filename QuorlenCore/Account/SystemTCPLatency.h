#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QuorlenCore/Account/LatencyMeasuring.h"

namespace quorlen {

// The latency probe over the system's sockets: resolves the host and times a non-blocking TCP
// connect; nothing is sent, the connection is closed as soon as it is open. A plain value.
class SystemTCPLatency final : public LatencyMeasuring {
public:
    static constexpr int maximumWaitMilliseconds = 30000;

    explicit SystemTCPLatency(double timeout) : timeout(timeout) {}

    // Runs probe() on a task of its own, so the socket work blocks neither the caller's service
    // nor the main thread; the caller waits for the result, even when it is cancelled. The
    // process exit cancels that task like any other: the probe then throws CancellationError.
    std::int64_t measure(const EndpointAddress& address) const override;

    // One address of a resolution, in the form socket() and connect() take it; an empty
    // `socketAddress` is an entry that carries none.
    struct ResolvedAddress {
        int family = 0;
        int socketType = 0;
        int protocol = 0;
        std::vector<std::uint8_t> socketAddress;
    };
    // Host and service (the port in decimal) to the addresses to try, in order; none when the
    // name does not resolve. Blocks.
    using Resolution = std::function<std::vector<ResolvedAddress>(const std::string& host, const std::string& service)>;

    // Blocks for up to the wait limit per resolved address. Throws VPNError:
    // invalidConfiguration "节点没有可测速的地址" (empty host, port outside 1...65535),
    // transport "节点地址无法解析" (no address), "测速超时" (a wait ran out and nothing
    // connected), "测速失败" (nothing connected otherwise). A connect wait ends at once when the
    // current task is cancelled (also before it began): CancellationError. Any thread.
    static std::int64_t probe(const std::string& host, std::int64_t port, double timeout);
    // The same over another resolution step (the one above uses systemResolution).
    static std::int64_t probe(const std::string& host, std::int64_t port, double timeout, const Resolution& resolve);

    // getaddrinfo: any address family, stream sockets, no flags; resolver order kept.
    static std::vector<ResolvedAddress> systemResolution(const std::string& host, const std::string& service);

    // The wait per address: 1...30000 ms whatever `timeout` (seconds) holds, NaN included.
    static int waitLimitMilliseconds(double timeout);

    double timeout;  // seconds, stored as given; bounded only when used
};

}  // namespace quorlen
