#pragma once

// The source of the current time, injected into every service that reads it.

#include <atomic>

#include "QuorlenCore/Platform/Time.h"

namespace quorlen {

class Clock {
public:
    virtual ~Clock() = default;
    // The current point in time. Does not block, never throws, may be called from any thread.
    virtual Date now() const = 0;
};

// The system's wall clock, read at every call.
class SystemClock final : public Clock {
public:
    Date now() const override;
};

// A fixed time for repeatable runs. The date may be changed while services read it (for
// instance between two heartbeats of a test); the change is seen by the next now().
class FrozenClock final : public Clock {
public:
    explicit FrozenClock(Date date) : date_(date.secondsSince1970) {}
    FrozenClock(const FrozenClock& other) : date_(other.date_.load()) {}
    FrozenClock& operator=(const FrozenClock& other) {
        date_.store(other.date_.load());
        return *this;
    }

    // Returns date() unchanged. Does not block, never throws, any thread.
    Date now() const override { return date(); }

    Date date() const { return Date{date_.load()}; }
    void setDate(Date date) { date_.store(date.secondsSince1970); }

private:
    std::atomic<double> date_;
};

}  // namespace quorlen
