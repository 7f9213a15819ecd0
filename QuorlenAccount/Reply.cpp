/*
 * Builds the reply for a command's outcome and writes it as a single line of JSON. The text picked
 * by failureMessage is what a failure reply carries as its error, and writeReply encodes the whole
 * reply before it touches the stream.
 */
#include "QuorlenAccount/Reply.h"

#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

Reply Reply::success(AccountState state) {
    return Reply{true, std::move(state), std::nullopt};
}

Reply Reply::failure(AccountState state, std::string error) {
    return Reply{false, std::move(state), std::move(error)};
}

JSONValue Reply::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("ok", JSONValue(ok));
    writer.add("state", state.encodeJSON());
    writer.addOptional("error", error);
    return std::move(writer).value();
}

std::string failureMessage(std::string_view action, const std::exception_ptr& error) {
    // The null test matters because rethrowing an empty exception_ptr is undefined. Rethrowing is
    // how the stored error's type is found; an empty description or another type falls through to
    // the generic text.
    if (action == "latency" && error) {
        try {
            std::rethrow_exception(error);
        } catch (const VPNError& vpnError) {
            std::string description = vpnError.errorDescription();
            if (!description.empty()) return description;
        } catch (...) {
        }
    }
    return std::string(genericFailureMessage);
}

bool writeReply(std::ostream& out, const Reply& reply) {
    std::string line;
    try {
        // The line is complete before the first byte goes out, so a failed encoding leaves no
        // partial line for the reader.
        line = writeDefault(reply.encodeJSON());
    } catch (const std::exception&) {
        return false;
    }
    if (!isValidUTF8(line)) return false;
    line.push_back('\n');
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    return true;
}

}  // namespace quorlen
