#pragma once

// Rounds of library work that a thread does while its process exits, counted so that the
// process's last step can let that thread go on a little past every exit handler.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace quorlen::exitwork {

struct Rounds {
    std::mutex mutex;
    std::condition_variable advanced;
    std::uint64_t done = 0;
};

inline Rounds& rounds() {
    static Rounds* const shared = new Rounds;  // used to the process's last step
    return *shared;
}

inline void countRound() {
    std::lock_guard lock(rounds().mutex);
    ++rounds().done;
    rounds().advanced.notify_all();
}

// Called from the process's own last step (a destructor of the executable's, after every exit
// handler): waits until two more rounds are done, so that some of that work surely comes after
// the exit handlers. A thread that stopped working ends the process with status 7.
inline void waitForTwoMoreRounds() {
    std::unique_lock lock(rounds().mutex);
    const std::uint64_t target = rounds().done + 2;
    if (!rounds().advanced.wait_for(lock, std::chrono::seconds(10), [&] { return rounds().done >= target; })) {
        std::_Exit(7);
    }
}

}  // namespace quorlen::exitwork
