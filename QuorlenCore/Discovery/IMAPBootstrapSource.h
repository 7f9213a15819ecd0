#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlenCore/Discovery/BootstrapFallbackSource.h"
#include "QuorlenCore/Discovery/MailLineConnection.h"

namespace quorlen {

// Fetches the document from the newest message of an IMAP mailbox whose subject carries the
// search text, over a connection the host application opens. Never built by the library itself.
class IMAPBootstrapSource final : public BootstrapFallbackSource {
public:
    // Opens a new connection for one fetch. Blocks; throws the host's errors.
    using Connect = std::function<std::shared_ptr<MailLineConnection>()>;

    static constexpr std::size_t maximumLiteralSize = 524288;
    static constexpr std::int64_t maximumResponseLines = 9999;
    static constexpr const char* searchSubject = "Quorlen bootstrap";

    struct Response {
        std::vector<std::string> lines;      // untagged lines, in order
        std::optional<std::string> literal;  // the last literal of the response
    };

    IMAPBootstrapSource(std::string user, std::string password, std::string mailbox, Connect connect);

    // Signs in, examines the mailbox, searches it and gives the body text of the highest-numbered
    // match, raw. Throws VPNError::transport for the dialogue's own faults and the connection's
    // errors unchanged; the connection is closed exactly once from the greeting on. Blocks; any
    // thread (concurrent fetches open separate connections).
    std::string fetch() const override;

    // Sends one command tagged "b<counter+1>" (the counter is advanced) and reads its response.
    // Throws VPNError::transport("IMAP <first word> failed") for a completion other than OK,
    // VPNError::transport("IMAP response too long") past maximumResponseLines untagged lines,
    // and the connection's errors unchanged.
    static Response sendCommand(MailLineConnection& connection, std::string_view command, std::int64_t& counter);

    // The IMAP quoted string of a text. Throws VPNError::transport("bad IMAP string") when the
    // text holds a control character (below U+0020, or U+007F).
    static std::string quoted(std::string_view text);

    std::string user;
    std::string password;
    std::string mailbox;
    Connect connect;
};

}  // namespace quorlen
