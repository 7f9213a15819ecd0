/*
 * Turns one JSON line into a Command without touching any shared state. The size and the action
 * are checked first; then the string members are gathered in one map, which feeds both the secret
 * aliases and the optional texts. Whether the action is a known word is left to the code that runs
 * the command.
 */
#include "QuorlenAccount/Command.h"

#include <map>

#include "QuorlenCore/Model/HMACSecretAliases.h"
#include "QuorlenCore/Model/VPNError.h"
#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

namespace {

// Keeps an absent key apart from an empty string, which the "node_id" fallback relies on.
std::optional<std::string> textMember(const std::map<std::string, std::string>& texts, const std::string& key) {
    auto found = texts.find(key);
    if (found == texts.end()) return std::nullopt;
    return found->second;
}

// A JSON boolean as it is; a string only when exactly "1" or "true"; anything else is false.
bool registerSwitch(const JSONObject& object) {
    const JSONValue* value = object.find("register");
    if (value == nullptr) return false;
    if (value->isBool()) return value->asBool();
    if (value->isString()) return value->asString() == "1" || value->asString() == "true";
    return false;
}

}  // namespace

Command parseCommand(std::string_view line) {
    if (line.size() > Command::maximumLineBytes) throw VPNError::invalidConfiguration("Input too large");

    const JSONValue root = parseJSON(line);
    const JSONValue* action = root.find("action");
    if (!root.isObject() || action == nullptr || !action->isString() || action->asString().empty()) {
        throw VPNError::invalidConfiguration("Unsupported action");
    }

    std::map<std::string, std::string> texts;
    // Members of other types are skipped, so they count as absent: a numeric "nodeID" of 7 beside
    // "node_id": "a" gives the node id "a".
    for (const auto& [key, value] : root.asObject()) {
        if (value.isString()) texts.emplace(key, value.asString());
    }

    Command command;
    command.action = action->asString();
    auto [nodesSecret, policySecret] = HMACSecretAliases::resolve(texts);
    command.nodesSecret = std::move(nodesSecret);
    command.policySecret = std::move(policySecret);
    // Reads the object itself, since a JSON boolean never enters the map of texts.
    command.registerAccount = registerSwitch(root.asObject());
    command.origin = textMember(texts, "origin");
    command.email = textMember(texts, "email");
    command.password = textMember(texts, "password");
    command.nodeID = textMember(texts, "nodeID");
    // Only an absent "nodeID" falls back; an empty string there is kept.
    if (!command.nodeID) command.nodeID = textMember(texts, "node_id");
    return command;
}

}  // namespace quorlen
