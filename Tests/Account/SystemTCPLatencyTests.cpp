#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "QuorlenCore/Account/SystemTCPLatency.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Task.h"

namespace quorlen {
namespace {

// A TCP socket bound to an ephemeral port on 127.0.0.1; listening when asked.
class LoopbackSocket {
public:
    explicit LoopbackSocket(bool listening, int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind a loopback socket");
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listening && ::listen(fd_, backlog) != 0) throw std::runtime_error("cannot listen");
    }
    ~LoopbackSocket() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

sockaddr_in loopbackAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A listener on 127.0.0.1 that never completes a handshake: its backlog is zero and one
// connection already waits in its accept queue, so the kernel drops every further SYN.
class SilentListener {
public:
    SilentListener() : listener_(true, 0) {
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in address = loopbackAddress(listener_.port());
        ::connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // Readable once the filler sits in the accept queue; from then on the queue is full.
        pollfd entry{listener_.fd(), POLLIN, 0};
        if (::poll(&entry, 1, 10000) != 1) throw std::runtime_error("the accept queue did not fill");
    }
    ~SilentListener() { ::close(filler_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return listener_.port(); }

private:
    LoopbackSocket listener_;
    int filler_ = -1;
};

std::string probeFailureText(const std::string& host, std::int64_t port, double timeout) {
    try {
        SystemTCPLatency::probe(host, port, timeout);
    } catch (const VPNError& error) {
        return error.errorDescription();
    }
    return "(no error)";
}

TEST(SystemTCPLatency, WaitLimitIsBoundedToOneMillisecondThroughThirtySeconds) {
    struct Case {
        double timeout;
        int milliseconds;
    };
    const Case cases[] = {
        {3, 3000},
        {0, 1},
        {-5, 1},
        {0.0005, 1},
        {0.0015, 1},
        {0.25, 250},
        {30, 30000},
        {100, 30000},
        {std::numeric_limits<double>::infinity(), 30000},
        {-std::numeric_limits<double>::infinity(), 1},
        {std::nan(""), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemTCPLatency::waitLimitMilliseconds(c.timeout), c.milliseconds) << "timeout " << c.timeout;
    }
}

TEST(SystemTCPLatency, ConnectsToAListenerAndAnswersWholeMilliseconds) {
    LoopbackSocket listener(true);
    const std::int64_t milliseconds = SystemTCPLatency::probe("127.0.0.1", listener.port(), 3);
    EXPECT_GE(milliseconds, 0);
    // The listener's queue holds the connection that was opened and closed again.
    SystemTCPLatency probe(3);
    EXPECT_GE(probe.measure(EndpointAddress{"127.0.0.1", listener.port()}), 0);
}

TEST(SystemTCPLatency, ClosedPortFails) {
    LoopbackSocket closed(false);
    const int port = closed.port();
    closed.close();
    EXPECT_EQ(probeFailureText("127.0.0.1", port, 3), "测速失败");
}

TEST(SystemTCPLatency, NameThatDoesNotResolveFails) {
    // A label over 63 bytes is refused by the resolver itself, so no query leaves the machine.
    const std::string host = std::string(64, 'a') + ".test";
    EXPECT_EQ(probeFailureText(host, 80, 3), "节点地址无法解析");
    EXPECT_EQ(probeFailureText(std::string("127.0.0.1\0evil", 14), 80, 3), "节点地址无法解析");
}

TEST(SystemTCPLatency, ListenerThatNeverAnswersRunsOutOfTimeOnlyOnceTheWholeLimitHasPassed) {
    SilentListener silent;
    struct Case {
        double timeout;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {{0.0005, std::chrono::milliseconds(1)},
                          {0.001, std::chrono::milliseconds(1)},
                          {0.05, std::chrono::milliseconds(50)},
                          {0.3, std::chrono::milliseconds(300)}};
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::string text = probeFailureText("127.0.0.1", silent.port(), c.timeout);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(text, "测速超时") << "timeout " << c.timeout;
        EXPECT_GE(waited, c.limit) << "timeout " << c.timeout;
    }
}

// One entry of a resolution: a loopback port, an entry socket() refuses, one without a
// socket address, or a multicast address that connect() refuses at once (ENETUNREACH), before
// anything is sent.
struct Entry {
    enum Kind { port, badFamily, noSocketAddress, unreachable } kind;
    int number = 0;
};

SystemTCPLatency::Resolution resolvingTo(std::vector<Entry> entries) {
    return [entries](const std::string&, const std::string&) {
        std::vector<SystemTCPLatency::ResolvedAddress> resolved;
        for (const Entry& entry : entries) {
            SystemTCPLatency::ResolvedAddress address{AF_INET, SOCK_STREAM, IPPROTO_TCP, {}};
            if (entry.kind == Entry::badFamily) address.family = -1;
            if (entry.kind == Entry::port || entry.kind == Entry::unreachable) {
                sockaddr_in target = loopbackAddress(entry.number);
                if (entry.kind == Entry::unreachable) target.sin_addr.s_addr = htonl(0xE0000001);  // 224.0.0.1
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&target);
                address.socketAddress.assign(bytes, bytes + sizeof target);
            }
            resolved.push_back(std::move(address));
        }
        return resolved;
    };
}

// The addresses of one resolution are tried in order, each with the whole wait limit; the first
// that connects gives the time of its own connect alone.
TEST(SystemTCPLatency, SeveralAddressesAreTriedInTurn) {
    SilentListener silent;
    LoopbackSocket refusing(false);  // bound, never listening: the handshake is refused
    LoopbackSocket listening(true);
    const Entry s{Entry::port, silent.port()};
    const Entry r{Entry::port, refusing.port()};
    const Entry l{Entry::port, listening.port()};
    const Entry badFamily{Entry::badFamily};
    const Entry noSocketAddress{Entry::noSocketAddress};
    constexpr double limit = 0.2;

    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string outcome;  // "connected", else the transport error's text
    };
    const Case cases[] = {
        {"silent, refusing", {s, r}, "测速超时"},
        {"refusing, silent", {r, s}, "测速超时"},
        {"refusing, refusing", {r, r}, "测速失败"},
        {"refusing, listening", {r, l}, "connected"},
        {"silent, listening", {s, l}, "connected"},
        {"no socket, no address, listening", {badFamily, noSocketAddress, l}, "connected"},
        {"no socket, no address", {badFamily, noSocketAddress}, "测速失败"},
        {"nothing", {}, "节点地址无法解析"},
    };
    for (const Case& c : cases) {
        std::string outcome = "connected";
        try {
            const std::int64_t milliseconds = SystemTCPLatency::probe("node.test", 443, limit, resolvingTo(c.entries));
            EXPECT_GE(milliseconds, 0) << c.name;
            // The wait that ran out on the silent address is not part of the time.
            EXPECT_LT(milliseconds, 200) << c.name;
        } catch (const VPNError& error) {
            EXPECT_EQ(error.errorCase(), VPNError::Case::transport) << c.name;
            outcome = error.errorDescription();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

// An address whose connect() fails at once is a failed attempt: the socket then reads as ready
// with no pending error, so polling it would count a connection that never was.
TEST(SystemTCPLatency, AnAddressRefusedAtOnceIsAFailedAttempt) {
    SilentListener silent;
    const Entry u{Entry::unreachable, 9};
    const Entry s{Entry::port, silent.port()};
    constexpr double limit = 0.2;

    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string text;
    };
    const Case cases[] = {
        {"unreachable", {u}, "测速失败"},
        {"unreachable, unreachable", {u, u}, "测速失败"},
        {"unreachable, silent", {u, s}, "测速超时"},
    };
    for (const Case& c : cases) {
        std::string outcome = "connected";
        try {
            SystemTCPLatency::probe("node.test", 9, limit, resolvingTo(c.entries));
        } catch (const VPNError& error) {
            EXPECT_EQ(error.errorCase(), VPNError::Case::transport) << c.name;
            outcome = error.errorDescription();
        }
        EXPECT_EQ(outcome, c.text) << c.name;
    }

    // Before a listening address, the probe goes on to that one and times it.
    LoopbackSocket listening(true);
    EXPECT_GE(SystemTCPLatency::probe("node.test", 9, limit, resolvingTo({u, {Entry::port, listening.port()}})), 0);
    pollfd entry{listening.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 5000), 1) << "the listening address was never tried";
}

TEST(SystemTCPLatency, RefusesAnEmptyHostOrAPortOutOfRange) {
    EXPECT_EQ(probeFailureText("", 80, 3), "节点没有可测速的地址");
    EXPECT_EQ(probeFailureText("127.0.0.1", 0, 3), "节点没有可测速的地址");
    EXPECT_EQ(probeFailureText("127.0.0.1", 65536, 3), "节点没有可测速的地址");
    try {
        SystemTCPLatency::probe("", 80, 3);
        FAIL();
    } catch (const VPNError& error) {
        EXPECT_EQ(error.errorCase(), VPNError::Case::invalidConfiguration);
    }
}

TEST(SystemTCPLatency, MeasureIsNotCutShortByTheCallersCancellation) {
    LoopbackSocket listener(true);
    SilentListener silent;
    std::stop_source stop;
    stop.request_stop();
    TaskScope cancelled(stop.get_token());
    ASSERT_TRUE(this_task::isCancelled());
    SystemTCPLatency probe(3);
    EXPECT_GE(probe.measure(EndpointAddress{"127.0.0.1", listener.port()}), 0);
    // The probe's connect wait runs out its whole limit.
    try {
        SystemTCPLatency(0.2).measure(EndpointAddress{"127.0.0.1", silent.port()});
        FAIL() << "connected to a listener that never answers";
    } catch (const VPNError& error) {
        EXPECT_EQ(error, VPNError::transport("测速超时"));
    }
}

// The probe's task is cancelled only from outside the caller (the process exit does it); its
// connect wait then ends at once, also when the cancellation came before the wait began.
TEST(SystemTCPLatency, CancellingTheProbesOwnTaskEndsItsConnectWait) {
    SilentListener silent;
    for (const bool whileResolving : {false, true}) {
        std::latch resolved(1);
        std::latch cancelled(1);
        const SystemTCPLatency::Resolution resolve = [&](const std::string& host, const std::string& service) {
            auto addresses = resolvingTo({{Entry::port, silent.port()}})(host, service);
            resolved.count_down();
            if (whileResolving) cancelled.wait();
            return addresses;
        };
        Task<std::int64_t> task([&] { return SystemTCPLatency::probe("node.test", 443, 30, resolve); });
        resolved.wait();
        task.cancel();
        cancelled.count_down();
        // Were the wait blind to cancellation, it would run out after 30 s with a transport error.
        EXPECT_THROW(task.value(), CancellationError) << (whileResolving ? "cancelled while resolving" : "cancelled after resolving");
    }
}

// A probe running as the process exits: the exit cancels the probe's task and waits for it, and
// that wait ends as soon as the connect wait sees the cancellation, long before the exit wait's
// bound or the probe's own 30-second limit.
TEST(SystemTCPLatency, AProbeRunningAtExitEndsAsTheExitCancelsIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(20);  // ten times the exit wait's bound: a hang fails the case
            SilentListener silent;
            std::latch started(1);
            Task<void> caller([&] {
                started.count_down();
                try {
                    SystemTCPLatency(30).measure(EndpointAddress{"127.0.0.1", silent.port()});
                } catch (const CancellationError&) {
                    std::fputs("the probe was cancelled\n", stderr);
                }
            });
            started.wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "the probe was cancelled");
}

std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Whatever its outcome, a probe closes what it opened: its sockets, and the descriptor that its
// task's cancellation raises.
TEST(SystemTCPLatency, AProbeLeavesNoDescriptorOpen) {
    LoopbackSocket listening(true);
    LoopbackSocket refusing(false);
    SilentListener silent;
    const std::size_t before = openDescriptorCount();
    const SystemTCPLatency probe(0.05);
    for (int round = 0; round < 3; ++round) {
        EXPECT_GE(probe.measure(EndpointAddress{"127.0.0.1", listening.port()}), 0);
        EXPECT_THROW(probe.measure(EndpointAddress{"127.0.0.1", refusing.port()}), VPNError);
        EXPECT_THROW(probe.measure(EndpointAddress{"127.0.0.1", silent.port()}), VPNError);
        std::latch resolved(1);
        const SystemTCPLatency::Resolution resolve = [&](const std::string& host, const std::string& service) {
            resolved.count_down();
            return resolvingTo({{Entry::port, silent.port()}})(host, service);
        };
        Task<std::int64_t> cancelled([&] { return SystemTCPLatency::probe("node.test", 443, 30, resolve); });
        resolved.wait();
        cancelled.cancel();
        EXPECT_THROW(cancelled.value(), CancellationError);
    }
    EXPECT_EQ(openDescriptorCount(), before);
}

TEST(SystemTCPLatency, MeasurePassesTheProbesErrorOn) {
    LoopbackSocket closed(false);
    const int port = closed.port();
    closed.close();
    SystemTCPLatency probe(3);
    try {
        probe.measure(EndpointAddress{"127.0.0.1", port});
        FAIL() << "expected a failure";
    } catch (const VPNError& error) {
        EXPECT_EQ(error, VPNError::transport("测速失败"));
    }
}

}  // namespace
}  // namespace quorlen
