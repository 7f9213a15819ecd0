// The IMAP channel's whole fetch against a server that replays the fuzz input as its lines and
// literals. The connection is closed exactly once, whatever the server says.
#include <memory>

#include "FuzzFixtures.h"
#include "QuorlenCore/Discovery/IMAPBootstrapSource.h"
#include "QuorlenCore/Model/VPNError.h"
#include "Tests/Support/ScriptedMailLineConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorlen;
    auto connection = std::make_shared<ScriptedMailLineConnection>(std::string(fuzz::bytes(data, size)));
    IMAPBootstrapSource source("reader", "secret", "INBOX", [connection] { return connection; });
    try {
        const std::string body = source.fetch();
        if (body.size() > IMAPBootstrapSource::maximumLiteralSize) __builtin_trap();
    } catch (const VPNError&) {
    } catch (const ScriptedConnectionError&) {  // the server's stream ran out
    }
    if (connection->closeCount() != 1) __builtin_trap();
    return 0;
}
