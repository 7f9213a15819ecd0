#include "QuorlenCore/Platform/Task.h"

#include "QuorlenCore/Platform/Crypto.h"
#include "Tests/Platform/Programs/WorkRounds.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace quorlen {
namespace {

// A sleep of this length can end only by cancellation. Infinity has no integer tick count, so it
// also covers durations that cannot be cast to a clock's own type.
constexpr auto forever = std::chrono::duration<double>(std::numeric_limits<double>::infinity());

TEST(TaskTest, ValueReturnsTheBodysResult) {
    Task<std::string> task([] { return std::string("done"); });
    EXPECT_EQ(task.value(), "done");
    EXPECT_TRUE(task.isFinished());
    EXPECT_FALSE(task.isCancelled());
    // A copy shares the one task.
    Task<std::string> copy = task;
    // A second read after the one above shows that value() does not use up the result.
    EXPECT_EQ(copy.value(), "done");
}

TEST(TaskTest, ValueRethrowsTheBodysError) {
    // The return type must be spelled out, because a lambda that only throws is deduced to return
    // void.
    Task<int> task([]() -> int { throw std::runtime_error("boom"); });
    try {
        task.value();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "boom");
    }
    Task<void> voidTask([] { throw std::logic_error("void boom"); });
    EXPECT_THROW(voidTask.value(), std::logic_error);
    // The error stays for every later wait.
    EXPECT_THROW(voidTask.value(), std::logic_error);
}

TEST(TaskTest, CancellingASleepingTaskWakesItWithCancellationError) {
    std::latch started(1);
    Task<void> task([&] {
        EXPECT_TRUE(this_task::stopToken().stop_possible());
        EXPECT_FALSE(this_task::isCancelled());
        // Counted down after the checks above; earlier, the cancel could arrive before
        // isCancelled() is read and fail the test.
        started.count_down();
        this_task::sleepFor(forever);
    });
    started.wait();
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    // The body does not catch the error its sleep throws, so it ends the body and value() rethrows
    // it here.
    EXPECT_THROW(task.value(), CancellationError);
}

TEST(TaskTest, CancellationOfTheWaiterIsPassedOnWhenLinked) {
    std::latch innerStarted(1);
    // Holds the inner handle so that the test can still read it after the outer body has ended.
    // The inner body may count down the latch before emplace() has returned, so the test must not
    // touch the optional until outer.value() is done.
    auto inner = std::make_shared<std::optional<Task<int>>>();
    Task<int> outer([&, inner] {
        inner->emplace([&]() -> int {
            innerStarted.count_down();
            this_task::sleepFor(std::chrono::hours(1));
            return 1;
        });
        // The cancel may come before the outer body reaches this wait. The wait then starts with a
        // stopped token and must end the same way, as the next test shows.
        return (*inner)->valueLinkingCancellation();
    });
    innerStarted.wait();
    outer.cancel();
    EXPECT_THROW(outer.value(), CancellationError);
    EXPECT_TRUE((*inner)->isCancelled());
}

TEST(TaskTest, LinkingFromAnAlreadyCancelledWaiterCancelsAtOnce) {
    std::stop_source source;
    source.request_stop();
    TaskScope scope(source.get_token());
    Task<void> task([] { this_task::sleepFor(forever); });
    // The body sleeps without end, so returning at all shows that the waiter's stop was passed on
    // to the task.
    EXPECT_THROW(task.valueLinkingCancellation(), CancellationError);
    EXPECT_TRUE(task.isCancelled());
}

TEST(TaskTest, PlainValueIsNotCutShortByTheWaitersCancellation) {
    std::latch release(1);
    Task<int> task([&] {
        release.wait();
        return 42;
    });
    std::stop_source source;
    source.request_stop();
    TaskScope scope(source.get_token());
    // The test thread blocks in value(), so another thread has to open the latch. Were value() to
    // heed the stopped token of this scope, it would throw instead of giving 42.
    std::thread opener([&] { release.count_down(); });
    EXPECT_EQ(task.value(), 42);
    EXPECT_FALSE(task.isCancelled());
    opener.join();
}

TEST(TaskTest, DroppingEveryHandleLetsTheBodyRunToItsEnd) {
    std::latch release(1);
    auto ended = std::make_shared<std::latch>(1);
    // Starts as true, so the final check passes only if the body ran and stored false.
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    {
        // The only handle goes away at the end of this block while the body is still held by the
        // latch. The body shares ownership of `ended` because it may still be inside count_down()
        // when the test returns.
        Task<void> task([&release, ended, cancelled] {
            release.wait();
            *cancelled = this_task::isCancelled();
            ended->count_down();
        });
    }
    release.count_down();
    ended->wait();
    EXPECT_FALSE(*cancelled);
}

// Every process of each case sets this alarm first, so a wait at exit that would never end fails
// the case instead of hanging. It is ten times the exit wait's bound of two seconds: each exit
// here ends well within it, the bound's own cases included.
constexpr unsigned exitAlarmSeconds = 20;

TEST(TaskDeathTest, ExitCancelsATaskStillSleepingAndWaitsForItsEnd) {
    // This style runs the test binary afresh for the child instead of only forking, which suits
    // tests that deal with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(exitAlarmSeconds);
            std::latch started(1);
            Task<void> task([&started] {
                // std::exit does not unwind the stack, so `started` stays valid for the body and
                // no handle is destroyed. The cancellation can therefore come only from the exit
                // itself.
                started.count_down();
                try {
                    this_task::sleepFor(forever);
                } catch (const CancellationError&) {
                    // Were the exit not waiting, the process would end during this pause.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    // EXPECT_EXIT matches its pattern against the child's stderr, so both this
                    // text and exit code 0 are required.
                    std::fputs("the sleeping task ended before the process\n", stderr);
                }
            });
            started.wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "the sleeping task ended before the process");
}

TEST(TaskDeathTest, ATaskThatExitsTheProcessDoesNotWaitForItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(exitAlarmSeconds);
            Task<void> task([] {
                // Were the exit to take this task for another, it would cancel it as well.
                std::stop_callback cancelled(this_task::stopToken(), [] { std::_Exit(5); });
                std::exit(3);
            });
            task.value();
        },
        testing::ExitedWithCode(3), "");
}

// Set in a forked child only. The child keeps its parent's heap but none of its other threads, so
// LeakSanitizer (which asks this hook at exit) would take what those threads held for leaks.
bool inForkedChild = false;

}  // namespace
}  // namespace quorlen

// LeakSanitizer looks this hook up by its plain C name, which is why the namespaces are closed
// around it. A nonzero result turns the leak check off.
extern "C" int __lsan_is_turned_off() { return quorlen::inForkedChild ? 1 : 0; }

namespace quorlen {
namespace {

TEST(TaskDeathTest, AForkedChildDoesNotWaitAtExitForItsParentsTasks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(exitAlarmSeconds);  // a forked child starts without it
            const pid_t parent = ::getpid();
            std::latch started(1);
            Task<void> task([&started, parent] {
                // The child has a copy of this callback. Were its exit to count this task as its
                // own, it would cancel it there and run the copy.
                std::stop_callback cancelled(this_task::stopToken(), [parent] {
                    if (::getpid() != parent) std::_Exit(7);
                });
                started.count_down();
                this_task::sleepFor(forever);
            });
            started.wait();
            const pid_t child = ::fork();
            if (child == 0) {
                inForkedChild = true;
                ::alarm(exitAlarmSeconds);
                std::exit(0);  // the sleeping task's thread does not exist here
            }
            int status = 0;
            const bool waited = child > 0 && ::waitpid(child, &status, 0) == child;
            std::exit(waited && WIFEXITED(status) ? WEXITSTATUS(status) : 99);
        },
        testing::ExitedWithCode(0), "");
}

TEST(TaskDeathTest, ATaskLaunchedWhileTheExitWaitsIsCancelledAtOnceAndWaitedFor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(exitAlarmSeconds);
            std::latch started(1);
            Task<void> task([&started] {
                started.count_down();
                try {
                    this_task::sleepFor(forever);
                } catch (const CancellationError&) {
                }
                // Launched after the exit has cancelled every task it found.
                Task<void> helper([] {
                    try {
                        this_task::sleepFor(forever);
                    } catch (const CancellationError&) {
                        std::fputs("the helper was cancelled\n", stderr);
                    }
                });
                helper.value();
                std::fputs("the task that waited for it ended\n", stderr);
            });
            started.wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "the helper was cancelled\nthe task that waited for it ended");
}

// Tasks that cancellation never reaches: the exit gives up on them after its bound and goes on,
// and the crypto library stays up for the one that still hashes.
TEST(TaskDeathTest, TheExitGoesOnWithoutTasksThatOutliveItsBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        int code;
        void (*run)(std::latch& started);
    };
    const Case cases[] = {
        {"a read on a pipe nobody writes to", 0,
         [](std::latch& started) {
             int pipeEnds[2];
             if (::pipe(pipeEnds) != 0) std::_Exit(98);
             Task<void> task([&started, readEnd = pipeEnds[0]] {
                 started.count_down();
                 char byte = 0;
                 (void)!::read(readEnd, &byte, 1);
             });
             started.wait();
             std::exit(0);
         }},
        {"a task waiting for the task that exits", 4,
         [](std::latch&) {
             Task<void> outer([] {
                 Task<void> inner([] { std::exit(4); });
                 inner.value();
             });
             outer.value();
         }},
        {"a task that hashes without looking at cancellation", 0,
         [](std::latch& started) {
             sha256("first");
             Task<void> task([&started] {
                 started.count_down();
                 try {
                     for (;;) sha256("again");
                 } catch (const CryptoError&) {
                     std::_Exit(9);  // the library was cleaned up under it
                 }
             });
             started.wait();
             std::exit(0);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                ::alarm(exitAlarmSeconds);
                std::latch started(1);
                c.run(started);
            },
            testing::ExitedWithCode(c.code), "")
            << c.name;
    }
}

// The process's first hashing comes after a task started and registered the exit wait; the
// crypto library must still be up when the cancelled task hashes.
TEST(TaskDeathTest, ACancelledTaskCanStillHashWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(exitAlarmSeconds);
            std::latch started(1);
            Task<void> task([&started] {
                started.count_down();
                try {
                    this_task::sleepFor(forever);
                } catch (const CancellationError&) {
                    const bool right = sha256("abc") == std::string("\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde"
                                                                     "\x5d\xae\x22\x23\xb0\x03\x61\xa3\x96\x17\x7a\x9c"
                                                                     "\xb4\x10\xff\x61\xf2\x00\x15\xad",
                                                                     32);
                    std::fputs(right ? "hashed after the cancellation\n" : "wrong digest\n", stderr);
                }
            });
            started.wait();
            sha256("");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "hashed after the cancellation");
}

// The exit's bound is two seconds: it waits for a cancelled task that takes half a second more
// to end, and gives up on one that never ends soon enough that an alarm three seconds past the
// bound does not go off (ThreadSanitizer alone adds a second to every exit).
TEST(TaskDeathTest, TheExitWaitsForItsTasksTwoSecondsAtMost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(exitAlarmSeconds);
            int pipeEnds[2];
            if (::pipe(pipeEnds) != 0) std::_Exit(98);
            std::latch started(2);
            Task<void> slow([&started] {
                started.count_down();
                try {
                    this_task::sleepFor(forever);
                } catch (const CancellationError&) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    std::fputs("the slow task ended before the process\n", stderr);
                }
            });
            Task<void> stuck([&started, readEnd = pipeEnds[0]] {
                started.count_down();
                char byte = 0;
                (void)!::read(readEnd, &byte, 1);
            });
            started.wait();
            ::alarm(5);  // from here on only the exit runs
            std::exit(0);
        },
        testing::ExitedWithCode(0), "the slow task ended before the process");
}

bool aTaskLaunchedNowIsCancelled() {
    return Task<bool>([] { return this_task::isCancelled(); }).value();
}

// A process may fork while it exits (an exit handler that runs a helper program). Its child has no
// exit under way, so a task the child launches is not born cancelled.
TEST(TaskDeathTest, AChildForkedWhileTheProcessExitsIsNotExiting) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts a thread after a multi-threaded process forked it";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(exitAlarmSeconds);
            // Registered before the first task registers the exit wait, so it runs after that wait.
            std::atexit([] {
                if (!aTaskLaunchedNowIsCancelled()) {
                    std::fputs("the process was not exiting yet\n", stderr);
                    return;
                }
                const pid_t child = ::fork();
                if (child == 0) std::_Exit(aTaskLaunchedNowIsCancelled() ? 1 : 0);
                int status = 0;
                const bool waited = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status);
                std::fputs(!waited                    ? "the child did not exit\n"
                           : WEXITSTATUS(status) == 0 ? "the child's task was not cancelled\n"
                                                      : "the child's task was cancelled\n",
                           stderr);
            });
            Task<void>([] {}).value();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "the child's task was not cancelled");
}

// The crypto work of the threads below, counted in rounds. A library taken away under it crashes
// the process, or at best fails here.
void hashAndMakeAKeyPair() {
    try {
        if (sha256("abc").size() != 32 || x25519PublicKey(x25519GeneratePrivateKey()).size() != 32) std::_Exit(8);
    } catch (const std::exception&) {
        std::_Exit(9);
    }
    exitwork::countRound();
}

// Set in the processes that play a case below.
bool playingAnExitCase = false;

// The host program's own last step of its exit, after every exit handler (a destructor of the
// executable's): it waits until its thread that still works has done two more rounds. Without it,
// the process would often end before that thread's next call, and a case would catch a library
// taken away only in some runs.
__attribute__((destructor)) void letTheWorkingThreadGoOnToTheEnd() {
    if (playingAnExitCase) exitwork::waitForTwoMoreRounds();
}

// Plays a case of a host program's threads at its exit in a fresh process, run after run: each
// process must end with the status its exit asked for, never with a crash.
void expectEveryRunToExitCleanly(int runs, void (*play)()) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int run = 0; run < runs && !testing::Test::HasFailure(); ++run) {
        EXPECT_EXIT(
            {
                ::alarm(exitAlarmSeconds);
                playingAnExitCase = true;
                play();
            },
            testing::ExitedWithCode(0), "")
            << "run " << run;
    }
}

// A thread of the host's own (not a task) keeps launching short tasks while main returns. Those it
// launches once the exit's wait has ended are born cancelled but still run.
TEST(TaskDeathTest, TasksAHostThreadKeepsLaunchingCanUseTheCryptoLibraryThroughTheExit) {
    expectEveryRunToExitCleanly(10, [] {
        std::latch launched(1);
        std::thread([&launched] {
            Task<void>(hashAndMakeAKeyPair).value();
            launched.count_down();
            for (;;) {
                // The thread's own work between launches (an event loop's wait for its next event):
                // most of the time, no task of its runs.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                Task<void>(hashAndMakeAKeyPair).value();
            }
        }).detach();
        launched.wait();
        std::exit(0);
    });
}

TEST(TaskDeathTest, APlainThreadCanUseTheCryptoLibraryThroughTheExit) {
    expectEveryRunToExitCleanly(10, [] {
        std::latch hashing(1);
        std::thread([&hashing] {
            hashAndMakeAKeyPair();
            hashing.count_down();
            for (;;) hashAndMakeAKeyPair();
        }).detach();
        hashing.wait();
        std::exit(0);
    });
}

std::string statusText(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// A program that uses the crypto library and no task links in none of the exit's code; the library
// must start without its own exit handler all the same, whether the program hashes or only draws
// random bytes. Each program's thread still works while main returns.
TEST(TaskDeathTest, APlainThreadOfAProgramWithoutTasksCanUseTheCryptoLibraryThroughTheExit) {
    for (const char* program : {QUORLEN_CRYPTO_THREAD_PROGRAM, QUORLEN_RANDOM_THREAD_PROGRAM}) {
        for (int run = 0; run < 5 && !HasFailure(); ++run) {
            char* const arguments[] = {const_cast<char*>(program), nullptr};
            pid_t child = 0;
            ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, arguments, environ), 0) << program;
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child) << program;
            EXPECT_EQ(statusText(status), "exit status 0") << program << ", run " << run;
        }
    }
}

TEST(TaskDeathTest, TheMainThreadCanUseTheCryptoLibraryWhileATaskExitsTheProcess) {
    expectEveryRunToExitCleanly(10, [] {
        std::latch hashing(1);
        Task<void> exiting([&hashing] {
            hashing.wait();
            std::exit(0);
        });
        hashAndMakeAKeyPair();
        hashing.count_down();
        for (;;) hashAndMakeAKeyPair();
    });
}

TEST(ThisTaskTest, ThreadWithoutTaskIsNeverCancelled) {
    EXPECT_FALSE(this_task::stopToken().stop_possible());
    EXPECT_FALSE(this_task::isCancelled());
    EXPECT_NO_THROW(this_task::checkCancellation());
    EXPECT_NO_THROW(this_task::sleepFor(std::chrono::duration<double>(0.001)));
}

TEST(ThisTaskTest, ScopesNestAndRestore) {
    std::stop_source outer;
    std::stop_source inner;
    {
        TaskScope outerScope(outer.get_token());
        {
            TaskScope innerScope(inner.get_token());
            inner.request_stop();
            EXPECT_TRUE(this_task::isCancelled());
            EXPECT_THROW(this_task::checkCancellation(), CancellationError);
        }
        // Leaving the inner scope puts the outer token back, and the inner stop has not spread to
        // it.
        EXPECT_FALSE(this_task::isCancelled());
        EXPECT_TRUE(this_task::stopToken().stop_possible());
        outer.request_stop();
        EXPECT_THROW(this_task::checkCancellation(), CancellationError);
    }
    EXPECT_FALSE(this_task::stopToken().stop_possible());
}

TEST(ThisTaskTest, SleepChecksOnEntryEvenForZeroAndNegativeDurations) {
    std::stop_source source;
    TaskScope scope(source.get_token());
    EXPECT_NO_THROW(this_task::sleepFor(std::chrono::duration<double>(0)));
    EXPECT_NO_THROW(this_task::sleepFor(std::chrono::duration<double>(-5)));
    source.request_stop();
    // The stop is checked before the length, so a loop of zero-length sleeps can still be
    // cancelled.
    EXPECT_THROW(this_task::sleepFor(std::chrono::duration<double>(0)), CancellationError);
    EXPECT_THROW(this_task::sleepFor(std::chrono::duration<double>(-5)), CancellationError);
    EXPECT_THROW(this_task::sleepFor(forever), CancellationError);
}

TEST(ThisTaskTest, CancellationFromAnotherThreadWakesABlockingSleep) {
    std::stop_source source;
    std::thread canceller;
    {
        TaskScope scope(source.get_token());
        // The stop may land before the sleep or during it. Both must throw, so the test needs no
        // timing.
        canceller = std::thread([&] { source.request_stop(); });
        EXPECT_THROW(this_task::sleepFor(std::chrono::hours(24 * 365)), CancellationError);
    }
    canceller.join();
}

TEST(UnlockedTest, ReleasesAndRetakesTheLockAlsoOnThrow) {
    std::mutex mutex;
    std::unique_lock lock(mutex);
    try {
        Unlocked unlocked(lock);
        EXPECT_FALSE(lock.owns_lock());
        EXPECT_TRUE(mutex.try_lock());
        // The mutex must be free again before `unlocked` is destroyed, since its destructor locks
        // it and the thread would otherwise block on itself.
        mutex.unlock();
        throw std::runtime_error("wait failed");
    } catch (const std::runtime_error&) {
    }
    // Unwinding destroyed `unlocked` before the handler was entered, so the lock is held again
    // here.
    EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace quorlen
