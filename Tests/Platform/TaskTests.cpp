/*
 * Runs task bodies on other threads and checks how their result, error or cancellation reaches
 * whoever waits. A body sees its own stop token through this_task, and a TaskScope gives a plain
 * thread such a token, so a test can play a cancelled waiter. Latches fix the order between a test
 * and a body where it matters. The death tests cover process exit with tasks still running, and
 * the last test covers giving up a held lock for a while.
 */
#include "QuorlenCore/Platform/Task.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <limits>
#include <memory>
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

// In the child of each case an alarm ends a wait at exit that would never end, so the case fails
// instead of hanging.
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

// Here std::exit runs on the task's own thread. Waiting there for every running task would never
// end, and the alarm would kill the child by a signal instead of letting it exit with 3.
TEST(TaskDeathTest, ATaskThatExitsTheProcessDoesNotWaitForItself) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(exitAlarmSeconds);
            Task<void> task([] { std::exit(3); });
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
    // The middle process passes on the forked child's exit code, or gives 99 if the fork or wait
    // failed or a signal such as the alarm's ended the child.
    EXPECT_EXIT(
        {
            std::latch started(1);
            Task<void> task([&started] {
                started.count_down();
                this_task::sleepFor(forever);
            });
            started.wait();
            const pid_t child = ::fork();
            if (child == 0) {
                // Must be set before std::exit, during which the hook is asked. The alarm is set
                // again because a forked child does not inherit a pending one.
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
