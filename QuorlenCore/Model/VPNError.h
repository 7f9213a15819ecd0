#pragma once

// The one error type of the system. Every failure the system itself detects is one of these
// cases; errors of the platform (parsing, transfers, cancellation, files) keep their own types.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "QuorlenCore/Model/AccountRecords.h"

namespace quorlen {

class VPNError : public std::exception {
public:
    enum class Case {
        invalidConfiguration,
        httpStatus,
        quotaExceeded,
        decoding,
        transport,
        tunnel,
        unauthenticated,
        subscriptionInactive,
        hmacMissingSecret,
        hmacVerificationFailed,
        policyExpired,
        policyStale,
        cancelled,
    };

    static VPNError invalidConfiguration(std::string message);
    static VPNError httpStatus(std::int64_t status, std::optional<std::string> body = std::nullopt);
    static VPNError quotaExceeded(std::optional<QuotaSnapshot> snapshot = std::nullopt);
    static VPNError decoding(std::string message);
    static VPNError transport(std::string message);
    static VPNError tunnel(std::string message);
    static VPNError unauthenticated();
    static VPNError subscriptionInactive();
    static VPNError hmacMissingSecret();
    static VPNError hmacVerificationFailed();
    static VPNError policyExpired();
    static VPNError policyStale();
    static VPNError cancelled();

    Case errorCase() const { return case_; }
    // The text of invalidConfiguration, decoding, transport and tunnel; empty for the others.
    const std::string& message() const { return message_; }
    // httpStatus only.
    std::int64_t status() const { return status_; }
    const std::optional<std::string>& body() const { return body_; }
    // quotaExceeded only.
    const std::optional<QuotaSnapshot>& quota() const { return quota_; }

    std::string errorDescription() const;
    const char* what() const noexcept override { return description_.c_str(); }
    bool isPaymentRequired() const;

    friend bool operator==(const VPNError& a, const VPNError& b);

private:
    explicit VPNError(Case c);
    static VPNError withMessage(Case c, std::string message);
    void describe();

    Case case_;
    std::string message_;
    std::int64_t status_ = 0;
    std::optional<std::string> body_;
    std::optional<QuotaSnapshot> quota_;
    std::string description_;
};

}  // namespace quorlen
