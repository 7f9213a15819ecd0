#pragma once

#include <cstdint>
#include <string>

namespace quorlen {

// A line-oriented connection to a mail server, supplied by the host application (which owns the
// network, TLS, time-outs and line endings). The library contains no implementation. One
// connection serves one fetch; its operations are never called concurrently.
class MailLineConnection {
public:
    virtual ~MailLineConnection() = default;
    // Sends one command line, given without its line ending. Blocks; throws the host's errors.
    virtual void sendLine(const std::string& line) = 0;
    // The next response line without its line ending. Blocks; throws the host's errors.
    virtual std::string readLine() = 0;
    // Exactly `count` bytes following the last line read (an IMAP literal). Blocks; throws the
    // host's errors.
    virtual std::string readBytes(std::int64_t count) = 0;
    // Ends the connection. Never fails; called exactly once per connection the channel opened.
    virtual void close() noexcept = 0;
};

}  // namespace quorlen
