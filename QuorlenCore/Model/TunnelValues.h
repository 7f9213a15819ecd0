#pragma once

// The small values of the tunnel side: the product mode, the phase of a session, the byte
// counters of a running tunnel and the status an engine reports. All are plain values that may
// be copied and shared between threads freely.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

// All traffic through the tunnel, or split routing by the routing policy. Converts to its
// enumeration, so `switch (mode)` and `mode == ProductMode::smart` work as with a plain enum.
class ProductMode {
public:
    enum Value : std::uint8_t { global, smart };

    constexpr ProductMode() = default;  // global
    constexpr ProductMode(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exactly "global" or "smart"; anything else (other case, blanks, the titles) gives none.
    static std::optional<ProductMode> fromRawValue(std::string_view text);
    static constexpr std::array<ProductMode, 2> allCases();  // global, then smart

    std::string rawValue() const;  // "global", "smart"
    std::string id() const { return rawValue(); }
    std::string title() const;     // "Global", "Smart"

    // One JSON string holding the raw value. Throws DecodingError: typeMismatch for a value that
    // is not a string, dataCorrupted for a string that is not a raw value.
    static ProductMode decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const { return JSONValue(rawValue()); }

private:
    Value value_ = global;
};

constexpr std::array<ProductMode, 2> ProductMode::allCases() { return {ProductMode(global), ProductMode(smart)}; }

// The phase of a tunnel session. The raw value of each case is its name.
class ConnectionPhase {
public:
    enum Value : std::uint8_t { disconnected, connecting, connected, disconnecting, quotaExceeded };

    constexpr ConnectionPhase() = default;  // disconnected, the initial phase
    constexpr ConnectionPhase(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exactly one of the five raw values, else none.
    static std::optional<ConnectionPhase> fromRawValue(std::string_view text);
    std::string rawValue() const;

    // One JSON string holding the raw value; fails as ProductMode::decodeJSON does.
    static ConnectionPhase decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const { return JSONValue(rawValue()); }

private:
    Value value_ = disconnected;
};

// Cumulative byte counters since the engine's last successful start.
struct TunnelStatistics {
    std::uint64_t bytesUp = 0;
    std::uint64_t bytesDown = 0;

    friend bool operator==(const TunnelStatistics&, const TunnelStatistics&) = default;
};

// What a tunnel engine reports of itself.
struct TunnelRuntimeStatus {
    ConnectionPhase phase;
    TunnelStatistics statistics;
    std::string engineName;
    std::optional<std::string> lastError;  // the last start failure; none and "" differ

    friend bool operator==(const TunnelRuntimeStatus& a, const TunnelRuntimeStatus& b);
};

}  // namespace quorlen

// Hashes feed the raw value text, so equal values hash alike.
template <>
struct std::hash<quorlen::ProductMode> {
    std::size_t operator()(quorlen::ProductMode mode) const noexcept;
};

template <>
struct std::hash<quorlen::ConnectionPhase> {
    std::size_t operator()(quorlen::ConnectionPhase phase) const noexcept;
};
