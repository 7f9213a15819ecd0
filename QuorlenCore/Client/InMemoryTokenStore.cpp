/*
 * Keeps one optional token under a mutex; a read returns a copy made while the lock is held, so a
 * concurrent replacement cannot disturb it.
 */
#include "QuorlenCore/Client/InMemoryTokenStore.h"

#include <utility>

namespace quorlen {

InMemoryTokenStore::InMemoryTokenStore(std::optional<std::string> initial) : value_(std::move(initial)) {}

std::optional<std::string> InMemoryTokenStore::token() const {
    std::lock_guard lock(mutex_);
    return value_;
}

void InMemoryTokenStore::store(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    value_ = std::move(token);
}

}  // namespace quorlen
