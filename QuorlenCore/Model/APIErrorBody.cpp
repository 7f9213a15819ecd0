/*
 * Reads, writes and compares the three optional texts of a refusal, and searches them for signs of
 * a quota or payment problem.
 */
#include "QuorlenCore/Model/APIErrorBody.h"

#include "QuorlenCore/Model/TextEquality.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

bool APIErrorBody::isQuotaExceeded() const {
    std::string joined;
    bool first = true;
    // Absent members add neither text nor separator: error "Payment" with message "Required" gives
    // "payment required". The space also keeps a match from forming across two members, as "quo"
    // next to "ta" would.
    for (const auto* part : {&error, &code, &message}) {
        if (!*part) continue;
        if (!first) joined += ' ';
        joined += lowercased(**part);
        first = false;
    }
    if (joined.find("quota") != std::string::npos || joined.find("payment") != std::string::npos) return true;
    return code && textEquals(uppercased(*code), "QUOTA_EXCEEDED");
}

APIErrorBody APIErrorBody::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    // The values fill the members by position, so their order must follow the struct's
    // declaration.
    return APIErrorBody{
        reader.optionalString("error"),
        reader.optionalString("code"),
        reader.optionalString("message"),
    };
}

JSONValue APIErrorBody::encodeJSON() const {
    JSONObjectWriter writer;
    writer.addOptional("error", error);
    writer.addOptional("code", code);
    writer.addOptional("message", message);
    return std::move(writer).value();
}

bool operator==(const APIErrorBody& a, const APIErrorBody& b) {
    return optionalTextEquals(a.error, b.error) && optionalTextEquals(a.code, b.code) &&
           optionalTextEquals(a.message, b.message);
}

}  // namespace quorlen
