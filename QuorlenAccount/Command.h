#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorlen {

// One command line of the tool, as parsed. Texts are kept exactly as they stand in the JSON
// strings; only the two secrets go through the alias rule.
struct Command {
    static constexpr std::size_t maximumLineBytes = 65535;

    std::string action;                  // "action": required, non-empty
    std::optional<std::string> origin;   // "origin" (login)
    std::string nodesSecret;             // from the node-secret aliases; empty when none given
    std::string policySecret;            // from the policy-secret aliases; else the node secret
    std::optional<std::string> email;    // "email" (login)
    std::optional<std::string> password; // "password" (login)
    bool registerAccount = false;        // "register" (login): create the account first
    std::optional<std::string> nodeID;   // "nodeID", else "node_id" (select, latency)
};

// One input line (without its line end) to a Command. Throws VPNError::invalidConfiguration
// "Input too large" for a line over 65535 bytes, the JSON parser's error for a line that is not
// JSON, and VPNError::invalidConfiguration "Unsupported action" when the top level is not an
// object holding a non-empty string "action". Pure; any thread.
Command parseCommand(std::string_view line);

}  // namespace quorlen
