#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/Discovery/MailLineConnection.h"

namespace quorlen {

// The failure a scripted connection raises: the script ran out, a send was set to fail, or the
// connection was used after close.
class ScriptedConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A MailLineConnection that replays a server's byte stream and records what is sent. Lines end
// with "\n" (a "\r" before it is dropped); readBytes takes raw bytes from the same stream, so a
// literal the client declines to read comes back as further lines, as from a real server.
class ScriptedMailLineConnection final : public MailLineConnection {
public:
    ScriptedMailLineConnection() = default;
    explicit ScriptedMailLineConnection(std::string serverBytes) : stream_(std::move(serverBytes)) {}

    // Script building, before or between reads.
    ScriptedMailLineConnection& line(std::string_view text);  // text + CRLF
    ScriptedMailLineConnection& lines(const std::vector<std::string>& texts);
    ScriptedMailLineConnection& bytes(std::string_view raw);  // raw bytes, no line ending
    // The line announcing a literal ("<prefix>{n}"), the literal's bytes, then the closing line.
    ScriptedMailLineConnection& literal(std::string_view prefix, std::string_view content, std::string_view after = ")");

    // sendLine throws ScriptedConnectionError once `count` lines have been sent successfully.
    void failSendingAfter(std::size_t count);
    // readBytes throws ScriptedConnectionError on its next call.
    void failReadingBytes();

    std::vector<std::string> sentLines() const;
    int closeCount() const;
    std::size_t unreadBytes() const;

    void sendLine(const std::string& line) override;
    std::string readLine() override;
    std::string readBytes(std::int64_t count) override;
    void close() noexcept override;

private:
    mutable std::mutex mutex_;
    std::string stream_;
    std::size_t position_ = 0;
    std::vector<std::string> sent_;
    std::optional<std::size_t> sendLimit_;
    bool failBytes_ = false;
    int closes_ = 0;
};

}  // namespace quorlen
