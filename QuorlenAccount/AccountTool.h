#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenAccount/Command.h"
#include "QuorlenAccount/Reply.h"
#include "QuorlenCore/Account/AccountClient.h"
#include "QuorlenCore/Account/AccountState.h"
#include "QuorlenCore/Account/LatencyMeasuring.h"
#include "QuorlenCore/HTTP/HTTPTransport.h"
#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Model/Clock.h"

namespace quorlen {

// Reads standard input line by line without ever holding more than the line limit plus a small
// buffer: the part of an over-long line past the limit is read and dropped.
class CommandLineReader {
public:
    struct Line {
        std::string text;       // without "\n" and one "\r" before it; invalid UTF-8 as U+FFFD
        bool tooLarge = false;  // over the limit: `text` is then empty
    };

    explicit CommandLineReader(std::istream& in, std::size_t limit = Command::maximumLineBytes);

    // The next line, or none at the end of input. A last line without a line feed is a line;
    // an empty line is a line. Blocks until a whole line (or the end) has arrived.
    std::optional<Line> next();

private:
    std::istream& in_;
    std::size_t limit_;
};

// The tool: the discovery settings loaded at start-up and the current account client, with the
// five command handlers and the command loop. Used from one thread (the main flow).
class AccountTool {
public:
    static constexpr std::string_view userAgent = "Quorlen-Linux/0.2";
    static constexpr double heartbeatIntervalSeconds = 30;
    static constexpr double latencyTimeoutSeconds = 3;

    // What each new account client is built over. Empty members mean the real ones: a new
    // ephemeral HTTPS session that refuses redirects, the system clock and a 3-second TCP probe.
    struct Environment {
        std::function<std::shared_ptr<HTTPTransport>()> makeTransport;
        std::function<std::shared_ptr<Clock>()> makeClock;
        std::function<std::shared_ptr<LatencyMeasuring>()> makeLatency;
    };

    explicit AccountTool(std::optional<DiscoveryConfiguration> loadedDiscovery = std::nullopt,
                         Environment environment = {});

    // Routes by the action word ("login", "refresh", "select", "latency", "logout", compared
    // exactly); returns the view to report or throws. Any other word: VPNError
    // invalidConfiguration "Unsupported action".
    AccountState runCommand(const Command& command);

    AccountState handleLogin(const Command& command);
    AccountState handleRefresh(const Command& command);
    AccountState handleSelect(const Command& command);
    AccountState handleLatency(const Command& command);
    AccountState handleLogout(const Command& command);

    // A new client for an accepted origin: a fresh transport, an empty token store, the clock
    // and the probe, and the loaded discovery settings.
    std::shared_ptr<AccountClient> makeAccountClient(const std::string& origin, const Command& command) const;

    // The reply to one input line: parse, run, and the view and text for the outcome.
    Reply replyTo(const CommandLineReader::Line& line);

    // Answers every line of `in` with one flushed line on `out` until the end of input; returns
    // the exit status (0).
    int runCommandLoop(std::istream& in, std::ostream& out);

    // The view of the current client, or the empty view when there is none.
    AccountState failureState() const;

    const std::shared_ptr<AccountClient>& currentClient() const { return currentClient_; }
    const std::optional<DiscoveryConfiguration>& loadedDiscovery() const { return loadedDiscovery_; }

private:
    AccountClient& requireClient() const;

    std::optional<DiscoveryConfiguration> loadedDiscovery_;
    Environment environment_;
    std::shared_ptr<AccountClient> currentClient_;
};

// The one standard-error line, for a discovery file that cannot be read or decoded (59 bytes).
inline constexpr std::string_view discoveryRefusalLine = "Invalid discovery configuration; refusing legacy fallback.\n";

// Reads and decodes a discovery settings file. Throws the file, parser or decoding error.
DiscoveryConfiguration loadDiscoveryConfiguration(const std::filesystem::path& path);

// The whole process after the program name: `arguments` are argv[1...]. Exactly "--discovery"
// and a path loads that file (a bad one: the refusal line on `err`, status 1, nothing read);
// any other argument list is ignored. Then the command loop; returns the exit status.
int accountToolMain(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err,
                    AccountTool::Environment environment = {});

}  // namespace quorlen
