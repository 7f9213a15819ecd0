/*
 * Gives the engine kind its text forms and the session settings their shared default, origin
 * parsing and equality. Decoding an engine kind goes through fromRawValue, so it accepts exactly
 * the texts that rawValue writes. The origin stays as entered and is parsed at each apiURL call,
 * so a changed apiOrigin takes effect at the next call.
 */
#include "QuorlenCore/Account/SessionSettings.h"

#include <utility>

#include "QuorlenCore/Model/TextEquality.h"
#include "QuorlenCore/Platform/Text.h"

namespace quorlen {

// These texts must stay the same as in rawValue, or an encoded kind would no longer decode.
std::optional<TunnelEngineKind> TunnelEngineKind::fromRawValue(std::string_view text) {
    if (text == "stub") return TunnelEngineKind(stub);
    if (text == "networkExtension") return TunnelEngineKind(networkExtension);
    return std::nullopt;
}

// Whatever is not stub reads as the network extension, so a third kind would need its own case
// here and in title.
std::string TunnelEngineKind::rawValue() const { return value_ == stub ? "stub" : "networkExtension"; }

std::string TunnelEngineKind::title() const {
    return value_ == stub ? "Demo (in-process stub)" : "Network Extension (signed Mac only)";
}

TunnelEngineKind TunnelEngineKind::decodeJSON(const JSONValue& value) {
    // Checked first, so a number is reported as typeMismatch and an unknown text such as "Stub" as
    // dataCorrupted.
    if (!value.isString()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "expected a string");
    std::optional<TunnelEngineKind> kind = fromRawValue(value.asString());
    if (!kind) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                            "cannot initialize TunnelEngineKind from invalid value " + value.asString());
    }
    return *kind;
}

SessionSettings::SessionSettings(std::optional<DiscoveryConfiguration> discovery, std::string apiOrigin,
                                 std::string hmacSecret, std::string policyHMACSecret, ProductMode productMode,
                                 TunnelEngineKind engineKind, std::optional<std::string> selectedNodeID)
    : discovery(std::move(discovery)),
      apiOrigin(std::move(apiOrigin)),
      hmacSecret(std::move(hmacSecret)),
      policyHMACSecret(std::move(policyHMACSecret)),
      productMode(productMode),
      engineKind(engineKind),
      selectedNodeID(std::move(selectedNodeID)) {}

// The static is initialised once even if several threads make the first call; afterwards all share
// one const object without a lock.
const SessionSettings& SessionSettings::defaultValue() {
    // Never destroyed: a task thread may still read it while the process exits.
    static const SessionSettings* const value = new SessionSettings;
    return *value;
}

std::optional<URLComponents> SessionSettings::parseOrigin(std::string_view text) {
    const std::string trimmed = trimmingWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::nullopt;
    return URLComponents::parse(trimmed);
}

std::optional<URLComponents> SessionSettings::apiURL() const { return parseOrigin(apiOrigin); }

bool operator==(const SessionSettings& a, const SessionSettings& b) {
    // Once both agree on presence, testing a.discovery alone is enough to dereference both on the
    // next line.
    if (a.discovery.has_value() != b.discovery.has_value()) return false;
    if (a.discovery && !a.discovery->equals(*b.discovery)) return false;
    // A field added to the settings must be added here too, or two values differing only in it
    // would compare equal.
    return textEquals(a.apiOrigin, b.apiOrigin) && textEquals(a.hmacSecret, b.hmacSecret) &&
           textEquals(a.policyHMACSecret, b.policyHMACSecret) && a.productMode == b.productMode &&
           a.engineKind == b.engineKind && optionalTextEquals(a.selectedNodeID, b.selectedNodeID);
}

}  // namespace quorlen
