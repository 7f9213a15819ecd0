#pragma once

// The records of the control plane's account traffic: quota figures, the user's profile, the
// answer to sign-in and registration and the two sign-in request bodies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlenCore/Platform/JSON.h"

namespace quorlen {

struct QuotaSnapshot {
    std::optional<std::uint64_t> bytesUsed;
    std::optional<std::uint64_t> bytesLimit;
    std::optional<std::uint64_t> bytesRemaining;

    // The remaining count decides when present; else used against a positive limit.
    bool isExhausted() const;

    // "bytes_used", "bytes_limit", "bytes_remaining". Throws DecodingError.
    static QuotaSnapshot decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const;
    friend bool operator==(const QuotaSnapshot&, const QuotaSnapshot&) = default;
};

struct UserProfile {
    std::optional<std::string> subscriptionStatus;     // "active", "expired", "none", "legacy_traffic", or any other text
    std::optional<std::string> subscriptionExpiresAt;  // shown as it arrives, never parsed
    std::optional<std::uint64_t> subscriptionBytesRemaining;
    std::optional<std::uint64_t> addonBytesRemaining;
    std::optional<bool> canConnect;
    std::string id;
    std::string email;
    std::optional<std::string> displayName;
    std::optional<std::string> plan;
    std::optional<std::string> status;
    std::optional<QuotaSnapshot> quota;

    UserProfile() = default;
    // Profiles with subscription data come from the reader; this one leaves those fields absent.
    UserProfile(std::string id, std::string email, std::optional<std::string> displayName = std::nullopt,
                std::optional<std::string> plan = std::nullopt, std::optional<std::string> status = std::nullopt,
                std::optional<QuotaSnapshot> quota = std::nullopt);

    // The user-facing subscription line, chosen by the exact status text.
    std::string subscriptionSummary() const;

    // "id" and "email" required. Throws DecodingError.
    static UserProfile decodeJSON(const JSONValue& value);
    // "id", "email", "plan", "status", "quota", "subscription_status", "subscription_expires_at",
    // "subscription_bytes_remaining", "addon_bytes_remaining", "can_connect", "display_name".
    JSONValue encodeJSON() const;
    friend bool operator==(const UserProfile& a, const UserProfile& b);
};

struct AuthResponse {
    std::string accessToken;
    std::optional<std::string> tokenType;
    std::optional<UserProfile> user;

    // The token from "access_token", or from "token" only when "access_token" is absent or null.
    // Throws DecodingError.
    static AuthResponse decodeJSON(const JSONValue& value);
    // Always "access_token", never "token".
    JSONValue encodeJSON() const;
    friend bool operator==(const AuthResponse& a, const AuthResponse& b);
};

struct RegisterRequest {
    std::string email;
    std::string password;
    std::optional<std::string> deviceName;

    // "email", "password" required, "device_name" optional. Throws DecodingError.
    static RegisterRequest decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const;
    friend bool operator==(const RegisterRequest& a, const RegisterRequest& b);
};

struct LoginRequest {
    std::string email;
    std::string password;
    std::optional<std::string> deviceName;

    // "email", "password" required, "device_name" optional. Throws DecodingError.
    static LoginRequest decodeJSON(const JSONValue& value);
    JSONValue encodeJSON() const;
    friend bool operator==(const LoginRequest& a, const LoginRequest& b);
};

// The core library's version constants.
namespace QuorlenCoreInfo {
inline constexpr std::string_view version = "1.0.0";
inline constexpr std::string_view apiVersion = "v1";
}  // namespace QuorlenCoreInfo

}  // namespace quorlen
