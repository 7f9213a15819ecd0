/*
 * Runs the account tool as a loop over input lines: each line is read with a size limit, parsed
 * into a command, passed to a handler and answered with the resulting account view. Login builds a
 * new account client and makes it the current one; the other handlers work on that client and fail
 * as unauthenticated until a login has installed one. Errors thrown while a line is parsed or run
 * become failure replies, so the loop goes on to the next line. Discovery settings are loaded
 * before the loop starts and copied into the configuration of each client.
 */
#include "QuorlenAccount/AccountTool.h"

#include "QuorlenAccount/Command.h"
#include "QuorlenCore/Account/SystemTCPLatency.h"
#include "QuorlenCore/Client/APIConfiguration.h"
#include "QuorlenCore/Client/InMemoryTokenStore.h"
#include "QuorlenCore/HTTP/URLSessionTransport.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/FileSystem.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/Text.h"
#include "QuorlenCore/Platform/URL.h"

namespace quorlen {

namespace {

// A discovery file is a few keys and URLs; anything this large is not one.
constexpr std::size_t maximumDiscoveryFileBytes = 4 * 1024 * 1024;

// getline keeps one place for the terminating null, so one pass takes at most 4095 bytes of a
// line.
constexpr std::size_t readChunkBytes = 4096;

// A missing member becomes an empty string and is left to the called method's own checks: a login
// without "email" fails in signIn because there is no "@".
std::string text(const std::optional<std::string>& value) {
    return value.value_or(std::string());
}

}  // namespace

// ---- Reading lines ------------------------------------------------------------------------------

CommandLineReader::CommandLineReader(std::istream& in, std::size_t limit) : in_(in), limit_(limit) {}

// Puts a line together from as many chunks as it needs. A line of 10000 bytes takes three passes,
// storing 4095, 4095 and 1810 bytes, and the third pass also takes out the line feed.
std::optional<CommandLineReader::Line> CommandLineReader::next() {
    std::string kept;  // never more than limit_ + 1 bytes: one more for a "\r" before the "\n"
    bool tooLarge = false;
    bool readAnything = false;
    bool endedByLineFeed = false;
    char chunk[readChunkBytes];

    for (;;) {
        if (!in_.good()) break;
        in_.getline(chunk, sizeof chunk);
        const auto count = static_cast<std::size_t>(in_.gcount());
        bool chunkFull = false;
        std::size_t stored = count;
        // The end of input must be tested before fail(): getline sets both flags when nothing is
        // left, and treating that as a full chunk would clear them and loop without end.
        if (in_.eof() || in_.bad()) {
            // The end of input, possibly after the last bytes of an unterminated line.
        } else if (in_.fail()) {
            chunkFull = true;  // the chunk filled up before a line feed
            // Without this the stream stays failed and the next pass could not read the rest of
            // the same line.
            in_.clear();
        } else {
            endedByLineFeed = true;  // getline counted the "\n" it took out
            // An empty line gives count 1 and stored 0, so it still counts as something read and
            // is returned as a line.
            stored = count - 1;
        }
        if (count > 0) readAnything = true;

        if (!tooLarge) {
            // With a limit of 65535, 65536 bytes may be kept for now, as the last may be a "\r".
            // Past that the loop keeps reading but stores nothing, so the next call starts at the
            // following line.
            if (kept.size() + stored > limit_ + 1) {
                tooLarge = true;
                // The swap gives the buffer's memory back at once, where clear() would usually
                // keep its capacity.
                std::string().swap(kept);
            } else {
                kept.append(chunk, stored);
            }
        }
        if (!chunkFull) break;
    }

    if (!readAnything) return std::nullopt;
    Line line;
    if (tooLarge) {
        line.tooLarge = true;
        return line;
    }
    // A "\r" at the end of an unterminated last line belongs to the text and stays.
    if (endedByLineFeed && !kept.empty() && kept.back() == '\r') kept.pop_back();
    if (!isValidUTF8(kept)) kept = toUTF8(toUTF32(kept));
    // Checked again here because U+FFFD takes three bytes, so replacing bad bytes can lengthen the
    // text, and because a line of limit_ + 1 bytes may have had no "\r" to remove.
    if (kept.size() > limit_) {
        line.tooLarge = true;
        return line;
    }
    line.text = std::move(kept);
    return line;
}

// ---- The tool -----------------------------------------------------------------------------------

AccountTool::AccountTool(std::optional<DiscoveryConfiguration> loadedDiscovery, Environment environment)
    : loadedDiscovery_(std::move(loadedDiscovery)), environment_(std::move(environment)) {}

AccountState AccountTool::runCommand(const Command& command) {
    const std::string& action = command.action;
    if (action == "login") return handleLogin(command);
    if (action == "refresh") return handleRefresh(command);
    if (action == "select") return handleSelect(command);
    if (action == "latency") return handleLatency(command);
    if (action == "logout") return handleLogout(command);
    throw VPNError::invalidConfiguration("Unsupported action");
}

// The origin is checked before currentClient_ changes, so a refused origin leaves the previous
// client and its view in place.
AccountState AccountTool::handleLogin(const Command& command) {
    const std::string origin = text(command.origin);
    validateDiscoveryURL(origin, true);
    if (!URLComponents::parse(origin)) throw VPNError::invalidConfiguration("Invalid discovery HTTPS URL");

    // Installed before anything is sent: a failed sign-in leaves the new, signed-out client.
    // The previous client is dropped without a sign-out at the server.
    currentClient_ = makeAccountClient(origin, command);
    // The input check inside signIn runs after the swap, so even a password that is too short has
    // already replaced the previous client.
    return currentClient_->signIn(text(command.email), text(command.password), command.registerAccount);
}

AccountState AccountTool::handleRefresh(const Command&) {
    return requireClient().refresh();
}

AccountState AccountTool::handleSelect(const Command& command) {
    return requireClient().select(text(command.nodeID));
}

AccountState AccountTool::handleLatency(const Command& command) {
    return requireClient().measureLatency(text(command.nodeID));
}

AccountState AccountTool::handleLogout(const Command&) {
    return requireClient().logout();
}

// The reference is good only until the next login replaces currentClient_, so handlers use it at
// once and do not keep it.
AccountClient& AccountTool::requireClient() const {
    if (!currentClient_) throw VPNError::unauthenticated();
    return *currentClient_;
}

std::shared_ptr<AccountClient> AccountTool::makeAccountClient(const std::string& origin, const Command& command) const {
    // The secrets are those of the login command; the handlers for later commands do not read the
    // ones in their own line.
    APIConfiguration configuration(origin, command.nodesSecret, command.policySecret, std::string(userAgent),
                                   heartbeatIntervalSeconds);
    // Copied, not moved: the next login needs the same settings again.
    configuration.discovery = loadedDiscovery_;

    std::shared_ptr<HTTPTransport> transport = environment_.makeTransport
                                                   ? environment_.makeTransport()
                                                   : std::make_shared<URLSessionTransport>(HTTPSession::ephemeral());
    std::shared_ptr<Clock> clock = environment_.makeClock ? environment_.makeClock() : std::make_shared<SystemClock>();
    std::shared_ptr<LatencyMeasuring> latency = environment_.makeLatency
                                                    ? environment_.makeLatency()
                                                    : std::make_shared<SystemTCPLatency>(latencyTimeoutSeconds);
    // Each client gets a token store of its own, so no token carries over from one login to the
    // next.
    return std::make_shared<AccountClient>(std::move(configuration), std::move(transport),
                                           std::make_shared<InMemoryTokenStore>(), std::move(clock),
                                           std::move(latency));
}

// Read after the command has thrown, so it shows what the client left behind, such as the message
// set by a failed refresh.
AccountState AccountTool::failureState() const {
    return currentClient_ ? currentClient_->currentState() : AccountState{};
}

Reply AccountTool::replyTo(const CommandLineReader::Line& line) {
    std::string action;  // stays empty for a line that does not parse
    try {
        if (line.tooLarge) throw VPNError::invalidConfiguration("Input too large");
        const Command command = parseCommand(line.text);
        // Set before the command runs, because failureMessage needs the word to tell a failed
        // "latency" from other failures.
        action = command.action;
        return Reply::success(runCommand(command));
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        return Reply::failure(failureState(), failureMessage(action, error));
    }
}

int AccountTool::runCommandLoop(std::istream& in, std::ostream& out) {
    CommandLineReader reader(in);
    // Commands run strictly one after another: the next line is not read until the reply to this
    // one has been handled. A reply that writeReply could not encode does not end the loop.
    while (std::optional<CommandLineReader::Line> line = reader.next()) {
        writeReply(out, replyTo(*line));
    }
    return 0;
}

// ---- Start-up -----------------------------------------------------------------------------------

DiscoveryConfiguration loadDiscoveryConfiguration(const std::filesystem::path& path) {
    const std::string bytes = readWholeFile(path, maximumDiscoveryFileBytes);
    return DiscoveryConfiguration::decodeJSON(parseJSON(bytes));
}

int accountToolMain(const std::vector<std::string>& arguments, std::istream& in, std::ostream& out, std::ostream& err,
                    AccountTool::Environment environment) {
    std::optional<DiscoveryConfiguration> discovery;
    if (arguments.size() == 2 && arguments[0] == "--discovery") {
        try {
            discovery = loadDiscoveryConfiguration(arguments[1]);
        } catch (...) {
            // Read, parse and decoding errors all end here. Going on instead would start the tool
            // as if no discovery file had been named.
            err << discoveryRefusalLine;
            err.flush();
            return 1;
        }
    }
    AccountTool tool(std::move(discovery), std::move(environment));
    return tool.runCommandLoop(in, out);
}

}  // namespace quorlen
