/*
 * Turns the account records into JSON and back, compares them, and derives two answers from them:
 * whether a quota is used up and which subscription line to show. Each decodeJSON wraps the value
 * in a reader and pulls fields out by key; the matching encodeJSON puts them into a writer under
 * the same keys, apart from the sign-in token, which may be read from a second key. A sign-in
 * answer can carry a profile, and a profile can carry a quota, so decoding and comparison nest in
 * that order. The two credential records share one set of templates. Nothing is kept between
 * calls.
 */
#include "QuorlenCore/Model/AccountRecords.h"

#include <utility>

#include "QuorlenCore/Model/TextEquality.h"

namespace quorlen {

// ---- QuotaSnapshot ---------------------------------------------------------------------------

bool QuotaSnapshot::isExhausted() const {
    // A remaining count overrides the other two figures: 5 remaining with 100 used of 100 is not
    // exhausted.
    if (bytesRemaining) return *bytesRemaining == 0;
    if (!bytesUsed) return false;
    // Reaching the limit is enough: 100 used of 100 is exhausted, 99 is not. An absent or zero
    // limit gives false, so a limit of 0 does not block an account here.
    return bytesLimit && *bytesLimit > 0 && *bytesUsed >= *bytesLimit;
}

QuotaSnapshot QuotaSnapshot::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    // Filled by position: all three members have the same type, so a swapped pair would still
    // compile.
    return QuotaSnapshot{
        reader.optionalUInt64("bytes_used"),
        reader.optionalUInt64("bytes_limit"),
        reader.optionalUInt64("bytes_remaining"),
    };
}

JSONValue QuotaSnapshot::encodeJSON() const {
    JSONObjectWriter writer;
    writer.addOptional("bytes_used", bytesUsed);
    writer.addOptional("bytes_limit", bytesLimit);
    writer.addOptional("bytes_remaining", bytesRemaining);
    return std::move(writer).value();
}

// ---- UserProfile -----------------------------------------------------------------------------

UserProfile::UserProfile(std::string id, std::string email, std::optional<std::string> displayName,
                         std::optional<std::string> plan, std::optional<std::string> status,
                         std::optional<QuotaSnapshot> quota)
    : id(std::move(id)),
      email(std::move(email)),
      displayName(std::move(displayName)),
      plan(std::move(plan)),
      status(std::move(status)),
      quota(std::move(quota)) {}

// An absent status and an unrecognised one end in the same "not yet confirmed" text, so a new
// status word from the server shows that line until a branch is added. The match is
// case-sensitive: "Active" falls through to it as well.
std::string UserProfile::subscriptionSummary() const {
    if (!subscriptionStatus) return "订阅状态尚未确认";
    // Compared byte for byte: the server's status words are exact ASCII tokens.
    const std::string& s = *subscriptionStatus;
    if (s == "active") {
        // The expiry text is appended unchanged; when it is absent, the shorter line below is
        // returned.
        if (subscriptionExpiresAt) return "订阅有效 · 到期 " + *subscriptionExpiresAt;
        return "订阅有效";
    }
    if (s == "expired") return "订阅已到期，请续费；补充流量保留";
    if (s == "none") return "尚未订阅，请选择时长套餐";
    if (s == "legacy_traffic") return "历史流量包账户";
    return "订阅状态尚未确认";
}

// Starts from an empty profile and assigns field by field, because the constructor with parameters
// takes no subscription data. A field added to the struct must be added here, in encodeJSON and in
// operator== too, or it is lost or ignored without a compile error.
UserProfile UserProfile::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    UserProfile p;
    p.subscriptionStatus = reader.optionalString("subscription_status");
    p.subscriptionExpiresAt = reader.optionalString("subscription_expires_at");
    p.subscriptionBytesRemaining = reader.optionalUInt64("subscription_bytes_remaining");
    p.addonBytesRemaining = reader.optionalUInt64("addon_bytes_remaining");
    p.canConnect = reader.optionalBoolean("can_connect");
    p.id = reader.string("id");
    p.email = reader.string("email");
    p.displayName = reader.optionalString("display_name");
    p.plan = reader.optionalString("plan");
    p.status = reader.optionalString("status");
    p.quota = reader.optionalRecord<QuotaSnapshot>("quota");
    return p;
}

JSONValue UserProfile::encodeJSON() const {
    JSONObjectWriter writer;
    writer.add("id", id);
    writer.add("email", email);
    writer.addOptional("plan", plan);
    writer.addOptional("status", status);
    writer.addOptional("quota", quota);
    writer.addOptional("subscription_status", subscriptionStatus);
    writer.addOptional("subscription_expires_at", subscriptionExpiresAt);
    writer.addOptional("subscription_bytes_remaining", subscriptionBytesRemaining);
    writer.addOptional("addon_bytes_remaining", addonBytesRemaining);
    writer.addOptional("can_connect", canConnect);
    writer.addOptional("display_name", displayName);
    return std::move(writer).value();
}

// Texts go through the text helpers, while counts and the flag use the optional's own ==, under
// which an absent count differs from a count of 0.
bool operator==(const UserProfile& a, const UserProfile& b) {
    return optionalTextEquals(a.subscriptionStatus, b.subscriptionStatus) &&
           optionalTextEquals(a.subscriptionExpiresAt, b.subscriptionExpiresAt) &&
           a.subscriptionBytesRemaining == b.subscriptionBytesRemaining &&
           a.addonBytesRemaining == b.addonBytesRemaining && a.canConnect == b.canConnect &&
           textEquals(a.id, b.id) && textEquals(a.email, b.email) &&
           optionalTextEquals(a.displayName, b.displayName) && optionalTextEquals(a.plan, b.plan) &&
           optionalTextEquals(a.status, b.status) && a.quota == b.quota;
}

// ---- AuthResponse ----------------------------------------------------------------------------

AuthResponse AuthResponse::decodeJSON(const JSONValue& value) {
    JSONObjectReader reader(value);
    AuthResponse r;
    // The legacy "token" key counts only when the main key is absent or null.
    r.accessToken = reader.has("access_token") ? reader.string("access_token") : reader.string("token");
    r.tokenType = reader.optionalString("token_type");
    r.user = reader.optionalRecord<UserProfile>("user");
    return r;
}

JSONValue AuthResponse::encodeJSON() const {
    JSONObjectWriter writer;
    // A token that was read from the legacy key is written under the main one, the key decodeJSON
    // looks at first.
    writer.add("access_token", accessToken);
    writer.addOptional("token_type", tokenType);
    writer.addOptional("user", user);
    return std::move(writer).value();
}

// The users are compared with UserProfile's operator==; two absent users are equal, and an absent
// one differs from a present one.
bool operator==(const AuthResponse& a, const AuthResponse& b) {
    return textEquals(a.accessToken, b.accessToken) && optionalTextEquals(a.tokenType, b.tokenType) &&
           a.user == b.user;
}

// ---- RegisterRequest and LoginRequest --------------------------------------------------------

namespace {

// Works for any default-constructible type with these three members, which lets both credential
// records share one JSON form. A change to a key here affects registration and sign-in alike.
template <class Request>
Request decodeCredentials(const JSONValue& value) {
    JSONObjectReader reader(value);
    Request r;
    r.email = reader.string("email");
    r.password = reader.string("password");
    r.deviceName = reader.optionalString("device_name");
    return r;
}

template <class Request>
JSONValue encodeCredentials(const Request& r) {
    JSONObjectWriter writer;
    writer.add("email", r.email);
    writer.add("password", r.password);
    writer.addOptional("device_name", r.deviceName);
    return std::move(writer).value();
}

// Both arguments have the same type, so a registration cannot be compared with a sign-in by way of
// this template.
template <class Request>
bool credentialsEqual(const Request& a, const Request& b) {
    return textEquals(a.email, b.email) && textEquals(a.password, b.password) &&
           optionalTextEquals(a.deviceName, b.deviceName);
}

}  // namespace

// The record type is named explicitly because it appears only in the template's return type and
// cannot be deduced; encoding and comparison deduce it from their arguments.
RegisterRequest RegisterRequest::decodeJSON(const JSONValue& value) { return decodeCredentials<RegisterRequest>(value); }
JSONValue RegisterRequest::encodeJSON() const { return encodeCredentials(*this); }
bool operator==(const RegisterRequest& a, const RegisterRequest& b) { return credentialsEqual(a, b); }

LoginRequest LoginRequest::decodeJSON(const JSONValue& value) { return decodeCredentials<LoginRequest>(value); }
JSONValue LoginRequest::encodeJSON() const { return encodeCredentials(*this); }
bool operator==(const LoginRequest& a, const LoginRequest& b) { return credentialsEqual(a, b); }

}  // namespace quorlen
