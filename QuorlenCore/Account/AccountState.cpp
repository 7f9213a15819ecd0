/*
 * Converts the account view to JSON, as used in replies, and back. Both directions use the same
 * member names, so a new field has to be added to each of them.
 */
#include "QuorlenCore/Account/AccountState.h"

namespace quorlen {

JSONValue AccountState::encodeJSON() const {
    JSONObject latencyObject;
    // The map becomes an object keyed by node id, such as {"a": 20}; with no latencies it is an
    // empty object.
    for (const auto& [id, milliseconds] : latencies) latencyObject.set(id, JSONValue(milliseconds));

    JSONObjectWriter writer;
    writer.addOptional("user", user);
    writer.add("nodes", JSONObjectWriter::toJSON(nodes));
    writer.addOptional("selectedID", selectedID);
    writer.addOptional("message", message);
    writer.addOptional("policy", policy);
    writer.addOptional("policyNote", policyNote);
    writer.add("latencies", JSONValue(std::move(latencyObject)));
    return std::move(writer).value();
}

AccountState AccountState::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    AccountState state;
    state.user = reader.optionalRecord<UserProfile>("user");
    state.nodes = reader.recordArray<Node>("nodes");
    state.selectedID = reader.optionalString("selectedID");
    state.message = reader.optionalString("message");
    state.policy = reader.optionalRecord<RoutingPolicy>("policy");
    state.policyNote = reader.optionalString("policyNote");

    const JSONValue& latencyValue = reader.required("latencies");
    // Handed to the nested reader so that its errors are placed under "latencies".
    const std::string path = reader.pathOf("latencies");
    // Must come before asObject() below, which needs an object.
    if (!latencyValue.isObject()) {
        throw DecodingError(DecodingError::Kind::typeMismatch, path, "expected an object");
    }
    JSONObjectReader latencyReader(latencyValue, path);
    for (const auto& [id, member] : latencyValue.asObject()) {
        // Read by key through the reader, not from the loop's value, so the integer conversion
        // runs with the path known.
        state.latencies[id] = latencyReader.int64(id);
    }
    return state;
}

}  // namespace quorlen
