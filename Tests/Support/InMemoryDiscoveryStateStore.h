#pragma once

// A discovery state store in memory, with loads and saves that can be made to fail and counted.

#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>

#include "QuorlenCore/Discovery/DiscoveryStateStore.h"

namespace quorlen {

// A serial service: every operation takes the store's own lock; any thread.
class InMemoryDiscoveryStateStore final : public DiscoveryStateStoring {
public:
    explicit InMemoryDiscoveryStateStore(std::optional<DiscoveryState> initial = std::nullopt);

    // Counts the call, then throws the load error when one is set, else returns the held state.
    std::optional<DiscoveryState> load() override;
    // Counts the call, then throws the save error when one is set (keeping the held state), else
    // replaces the held state.
    void save(const DiscoveryState& state) override;

    // Every later load (save) throws a copy of the error; nullptr makes them succeed again.
    void failLoadsWith(std::exception_ptr error);
    void failSavesWith(std::exception_ptr error);

    std::optional<DiscoveryState> held() const;
    void setHeld(std::optional<DiscoveryState> state);
    std::size_t loadCount() const;
    std::size_t saveCount() const;

private:
    mutable std::mutex mutex_;
    std::optional<DiscoveryState> state_;
    std::exception_ptr loadError_;
    std::exception_ptr saveError_;
    std::size_t loads_ = 0;
    std::size_t saves_ = 0;
};

}  // namespace quorlen
