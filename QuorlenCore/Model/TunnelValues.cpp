/*
 * Turns the tunnel's enumerations into their raw texts and back, and compares status reports. Both
 * decodeJSON methods go through decodeRawValue, which relies on the type's fromRawValue; rawValue
 * is the inverse and also feeds the hashes. A new case therefore needs an entry in both
 * directions, or it will not survive a round trip.
 */
#include "QuorlenCore/Model/TunnelValues.h"

#include "QuorlenCore/Model/TextEquality.h"

namespace quorlen {

namespace {

// A JSON string holding one of the raw values of an enumeration.
template <class T>
T decodeRawValue(const JSONValue& value, const char* typeName) {
    // Tested before the string check, because null is not a string either and would otherwise be
    // reported as a type mismatch.
    if (value.isNull()) {
        throw DecodingError(DecodingError::Kind::valueNotFound, "", std::string("expected ") + typeName + " but found null");
    }
    if (!value.isString()) {
        throw DecodingError(DecodingError::Kind::typeMismatch, "", std::string("expected ") + typeName + " as a string");
    }
    // Any T with a static fromRawValue that returns an optional fits. The text "Smart", for
    // example, gives none and ends in the message "Smart" is not a valid product mode, with the
    // offending text in quotes.
    std::optional<T> parsed = T::fromRawValue(value.asString());
    if (!parsed) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "",
                            "\"" + value.asString() + "\" is not a valid " + typeName);
    }
    return *parsed;
}

}  // namespace

// ---- ProductMode -----------------------------------------------------------------------------

std::optional<ProductMode> ProductMode::fromRawValue(std::string_view text) {
    if (text == "global") return ProductMode(global);
    if (text == "smart") return ProductMode(smart);
    return std::nullopt;
}

std::string ProductMode::rawValue() const {
    switch (value_) {
        case global: return "global";
        case smart: return "smart";
    }
    // Reached only when value_ holds none of the enumerators; the answer is then the default mode.
    return "global";
}

// For display only: fromRawValue does not accept these capitalised texts.
std::string ProductMode::title() const {
    switch (value_) {
        case global: return "Global";
        case smart: return "Smart";
    }
    return "Global";
}

ProductMode ProductMode::decodeJSON(const JSONValue& value) { return decodeRawValue<ProductMode>(value, "product mode"); }

// ---- ConnectionPhase -------------------------------------------------------------------------

std::optional<ConnectionPhase> ConnectionPhase::fromRawValue(std::string_view text) {
    if (text == "disconnected") return ConnectionPhase(disconnected);
    if (text == "connecting") return ConnectionPhase(connecting);
    if (text == "connected") return ConnectionPhase(connected);
    if (text == "disconnecting") return ConnectionPhase(disconnecting);
    if (text == "quotaExceeded") return ConnectionPhase(quotaExceeded);
    return std::nullopt;
}

std::string ConnectionPhase::rawValue() const {
    switch (value_) {
        case disconnected: return "disconnected";
        case connecting: return "connecting";
        case connected: return "connected";
        case disconnecting: return "disconnecting";
        case quotaExceeded: return "quotaExceeded";
    }
    // As in ProductMode, a value outside the enumerators reads as the initial phase.
    return "disconnected";
}

ConnectionPhase ConnectionPhase::decodeJSON(const JSONValue& value) {
    return decodeRawValue<ConnectionPhase>(value, "connection phase");
}

// ---- TunnelRuntimeStatus ---------------------------------------------------------------------

bool operator==(const TunnelRuntimeStatus& a, const TunnelRuntimeStatus& b) {
    // The counters take part, so two reports from the same phase differ as soon as traffic has
    // moved between them.
    return a.phase == b.phase && a.statistics == b.statistics && textEquals(a.engineName, b.engineName) &&
           optionalTextEquals(a.lastError, b.lastError);
}

}  // namespace quorlen

// A mode hashes exactly as its raw text does, so changing a raw text also changes the hash.
std::size_t std::hash<quorlen::ProductMode>::operator()(quorlen::ProductMode mode) const noexcept {
    return std::hash<std::string>{}(mode.rawValue());
}

// Built the same way from the phase's raw text.
std::size_t std::hash<quorlen::ConnectionPhase>::operator()(quorlen::ConnectionPhase phase) const noexcept {
    return std::hash<std::string>{}(phase.rawValue());
}
