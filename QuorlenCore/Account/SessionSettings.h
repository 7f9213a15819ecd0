#pragma once

// The settings a desktop front end keeps for its session, and where a host may keep them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlenCore/Discovery/DiscoveryConfiguration.h"
#include "QuorlenCore/Model/TunnelValues.h"
#include "QuorlenCore/Platform/JSON.h"
#include "QuorlenCore/Platform/URL.h"

namespace quorlen {

// The engine a user chose. Kept and compared only: the session builder always makes the stub.
class TunnelEngineKind {
public:
    enum Value : std::uint8_t { stub, networkExtension };

    constexpr TunnelEngineKind() = default;  // stub
    constexpr TunnelEngineKind(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // Exactly "stub" or "networkExtension" (case-sensitive, nothing trimmed), else none.
    static std::optional<TunnelEngineKind> fromRawValue(std::string_view text);
    static constexpr std::array<TunnelEngineKind, 2> allCases() {
        return {TunnelEngineKind(stub), TunnelEngineKind(networkExtension)};
    }

    std::string rawValue() const;  // "stub", "networkExtension"
    std::string id() const { return rawValue(); }
    std::string title() const;  // the user-facing label
    bool isStub() const { return value_ == stub; }

    // One JSON string holding the raw value. Throws DecodingError (typeMismatch for a value that
    // is not a string, dataCorrupted for another text).
    static TunnelEngineKind decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const { return JSONValue(rawValue()); }

private:
    Value value_ = stub;
};

// Engine names as engines report them. "demo" and "stub" mark the in-process engine.
namespace TunnelEngineName {
inline constexpr const char* demo = "demo";
inline constexpr const char* stub = "stub";
inline constexpr const char* networkExtension = "network-extension";
}  // namespace TunnelEngineName

// A plain value; every field may be changed.
struct SessionSettings {
    // The built-in control-plane origin, also the session builder's fallback.
    static constexpr const char* defaultAPIOrigin = "https://api.quorlen.example";

    std::optional<DiscoveryConfiguration> discovery;
    // Trimmed of white space and newlines and parsed as a URL by its users.
    std::string apiOrigin = defaultAPIOrigin;
    // Used unchanged.
    std::string hmacSecret;
    // Trimmed by its users; empty after trimming means hmacSecret is used instead.
    std::string policyHMACSecret;
    ProductMode productMode = ProductMode::global;
    TunnelEngineKind engineKind = TunnelEngineKind::stub;
    std::optional<std::string> selectedNodeID;

    SessionSettings() = default;  // the defaults
    SessionSettings(std::optional<DiscoveryConfiguration> discovery, std::string apiOrigin, std::string hmacSecret,
                    std::string policyHMACSecret, ProductMode productMode, TunnelEngineKind engineKind,
                    std::optional<std::string> selectedNodeID);

    // Every field at its default; built once and shared. Any thread.
    static const SessionSettings& defaultValue();

    // apiOrigin trimmed of white space and newlines and parsed as a URL (no scheme or path
    // rule); none when it does not parse or nothing is left.
    std::optional<URLComponents> apiURL() const;
    // The same rule for any origin text.
    static std::optional<URLComponents> parseOrigin(std::string_view text);

    // Field by field; texts by canonical equivalence, none equal only to none.
    friend bool operator==(const SessionSettings& a, const SessionSettings& b);
};

// Where a host application keeps the settings between sessions.
class SessionSettingsStoring {
public:
    virtual ~SessionSettingsStoring() = default;
    // The stored settings. May block briefly; never throws; any thread.
    virtual SessionSettings load() const = 0;
    // Replaces the stored settings. May block briefly; never throws; any thread.
    virtual void save(SessionSettings settings) = 0;
};

// Keeps the settings in memory only. A serial service: a load after a completed save sees it.
class InMemorySettingsStore final : public SessionSettingsStoring {
public:
    explicit InMemorySettingsStore(SessionSettings initial) : value_(std::move(initial)) {}

    SessionSettings load() const override {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void save(SessionSettings settings) override {
        std::lock_guard lock(mutex_);
        value_ = std::move(settings);
    }

private:
    mutable std::mutex mutex_;
    SessionSettings value_;
};

}  // namespace quorlen

// Hashes the raw value text, so equal kinds hash alike.
template <>
struct std::hash<quorlen::TunnelEngineKind> {
    std::size_t operator()(quorlen::TunnelEngineKind kind) const noexcept {
        return std::hash<std::string>()(kind.rawValue());
    }
};
