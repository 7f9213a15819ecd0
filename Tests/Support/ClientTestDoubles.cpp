#include "Tests/Support/ClientTestDoubles.h"

#include "QuorlenCore/Platform/Crypto.h"

namespace quorlen {

std::string hmacSignedAnswer(JSONObject object, std::string_view secret) {
    const std::string canonical = writeCanonical(JSONValue(object));
    object.set("signature", hexLower(hmacSHA256(secret, canonical)));
    return writeDefault(JSONValue(std::move(object)));
}

std::string hmacSignedNodeList(JSONArray nodes, std::string_view secret, Date now) {
    for (JSONValue& node : nodes) {
        if (node.isObject()) node.asObject().set("expires_at", formatRFC3339(now.adding(3600)));
    }
    JSONObject answer;
    answer.set("nodes", JSONValue(std::move(nodes)));
    answer.set("issued_at", formatRFC3339(now));
    return hmacSignedAnswer(std::move(answer), secret);
}

}  // namespace quorlen
