#pragma once

#include <mutex>
#include <optional>

#include "QuorlenCore/Account/RoutingPolicyService.h"

namespace quorlen {

// The cache of the last accepted routing policy.
class PolicyStoring {
public:
    virtual ~PolicyStoring() = default;
    // The cached policy, or none. May block briefly; never throws; any thread.
    virtual std::optional<CachedRoutingPolicy> load() const = 0;
    // Replaces whatever was cached. May block briefly; never throws; any thread.
    virtual void save(CachedRoutingPolicy policy) = 0;
    // Afterwards load() gives none. May block briefly; never throws; any thread.
    virtual void clear() = 0;
};

// Keeps the cached policy in memory only: it lives as long as the store. A serial service: a
// load that starts after a completed save sees the saved value.
class InMemoryPolicyStore final : public PolicyStoring {
public:
    explicit InMemoryPolicyStore(std::optional<CachedRoutingPolicy> initial = std::nullopt)
        : value_(std::move(initial)) {}

    std::optional<CachedRoutingPolicy> load() const override {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void save(CachedRoutingPolicy policy) override {
        std::lock_guard lock(mutex_);
        value_ = std::move(policy);
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        value_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<CachedRoutingPolicy> value_;
};

}  // namespace quorlen
