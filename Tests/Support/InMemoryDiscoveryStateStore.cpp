/*
 * Keeps one optional discovery state behind a mutex, counts loads and saves, and throws a preset
 * error from either when a test has set one.
 */
#include "Tests/Support/InMemoryDiscoveryStateStore.h"

#include <utility>

namespace quorlen {

InMemoryDiscoveryStateStore::InMemoryDiscoveryStateStore(std::optional<DiscoveryState> initial)
    : state_(std::move(initial)) {}

std::optional<DiscoveryState> InMemoryDiscoveryStateStore::load() {
    std::lock_guard lock(mutex_);
    ++loads_;
    // Rethrowing leaves loadError_ set, so the failure repeats until a test clears it.
    if (loadError_) std::rethrow_exception(loadError_);
    return state_;
}

void InMemoryDiscoveryStateStore::save(const DiscoveryState& state) {
    std::lock_guard lock(mutex_);
    ++saves_;
    if (saveError_) std::rethrow_exception(saveError_);
    state_ = state;
}

void InMemoryDiscoveryStateStore::failLoadsWith(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    loadError_ = std::move(error);
}

void InMemoryDiscoveryStateStore::failSavesWith(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    saveError_ = std::move(error);
}

// Reads the state without touching the load counter or the load error, so a test can look at it
// after making loads fail.
std::optional<DiscoveryState> InMemoryDiscoveryStateStore::held() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Likewise bypasses the save counter and the save error; nullopt empties the store.
void InMemoryDiscoveryStateStore::setHeld(std::optional<DiscoveryState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

std::size_t InMemoryDiscoveryStateStore::loadCount() const {
    std::lock_guard lock(mutex_);
    return loads_;
}

std::size_t InMemoryDiscoveryStateStore::saveCount() const {
    std::lock_guard lock(mutex_);
    return saves_;
}

}  // namespace quorlen
