#pragma once

// A latency probe that answers from a script and records the addresses it was asked about.

#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "QuorlenCore/Account/LatencyMeasuring.h"

namespace quorlen {

class ScriptedLatencyProbe final : public LatencyMeasuring {
public:
    explicit ScriptedLatencyProbe(std::int64_t result = 12) : result_(result) {}

    void setResult(std::int64_t result) {
        std::lock_guard lock(mutex_);
        result_ = result;
        error_ = nullptr;
    }
    // Every later measurement throws this error.
    template <class Error>
    void setError(Error error) {
        std::lock_guard lock(mutex_);
        error_ = std::make_exception_ptr(std::move(error));
    }

    std::int64_t measure(const EndpointAddress& address) const override {
        std::lock_guard lock(mutex_);
        measured_.push_back(address);
        if (error_) std::rethrow_exception(error_);
        return result_;
    }

    std::vector<EndpointAddress> measured() const {
        std::lock_guard lock(mutex_);
        return measured_;
    }

private:
    mutable std::mutex mutex_;
    std::int64_t result_;
    std::exception_ptr error_;
    mutable std::vector<EndpointAddress> measured_;
};

}  // namespace quorlen
