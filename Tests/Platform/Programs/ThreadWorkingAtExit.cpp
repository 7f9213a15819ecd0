// A host program that uses the crypto library and no task: a thread of its own still works with
// it while main returns. The program must end with status 0, never with a crash. It is built
// twice, once drawing random bytes alone (QUORLEN_RANDOM_ONLY) and once hashing and making key
// pairs, since the linker takes in only the library files a program uses.

#include "QuorlenCore/Platform/Random.h"
#ifndef QUORLEN_RANDOM_ONLY
#include "QuorlenCore/Platform/Crypto.h"
#endif
#include "Tests/Platform/Programs/WorkRounds.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <latch>
#include <mutex>
#include <thread>

namespace {

// One round of work. A library taken away under it crashes the process, or at best fails here.
void work() {
    try {
#ifdef QUORLEN_RANDOM_ONLY
        if (quorlen::randomBytes(32).size() != 32) std::_Exit(8);
#else
        if (quorlen::sha256("abc").size() != 32 ||
            quorlen::x25519PublicKey(quorlen::x25519GeneratePrivateKey()).size() != 32) {
            std::_Exit(8);
        }
#endif
    } catch (const std::exception&) {
        std::_Exit(9);
    }
    quorlen::exitwork::countRound();
}

// The program's own last step of its exit, after every exit handler: it waits until its thread
// has done two more rounds, so that some of that work surely comes after the exit handlers.
__attribute__((destructor)) void letTheThreadGoOnToTheEnd() { quorlen::exitwork::waitForTwoMoreRounds(); }

}  // namespace

int main() {
    ::alarm(20);  // a hang fails the run instead of holding the test
    std::latch working(1);
    std::thread([&working] {
        work();
        working.count_down();
        for (;;) work();
    }).detach();
    working.wait();
    return 0;
}
