#pragma once

// Tasks and cancellation. An asynchronous operation is a blocking function that runs on its
// caller's thread; a Task runs a body on a thread of its own with its own stop source. The
// current task's stop token lives in a thread-local so that code deep in a call can check it.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quorlen {

// The platform's cancellation error: a cancelled task fails with it.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

namespace this_task {
// The current task's token; a token that is never stopped when the thread runs no task.
std::stop_token stopToken();
bool isCancelled();
// Throws CancellationError when the current task is cancelled.
void checkCancellation();
// Waits for the duration; throws CancellationError as soon as the task is cancelled (also when
// it already is on entry). Negative or zero durations only check.
void sleepFor(std::chrono::duration<double> duration);
}  // namespace this_task

// Makes the calling thread run as part of a task with the given token until the scope ends
// (the main thread, tests that want to cancel a blocking call). Scopes nest.
class TaskScope {
public:
    explicit TaskScope(std::stop_token token);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

private:
    std::stop_token previous_;
};

namespace detail {
struct TaskStateBase {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    std::stop_source stop;
};
void launchDetached(std::shared_ptr<TaskStateBase> state, std::function<void()> body);
}  // namespace detail

// A handle to a body running on its own (detached) thread. Copies share the one task. Dropping
// every handle neither cancels nor joins: the body runs to its end, so no thread ever joins itself.
// When the process exits, it first cancels every task still running (but the one that calls exit,
// if a task does), and at once any task launched while it waits; it waits for them all for two
// seconds at most, then goes on without those that cancellation does not reach (a blocking read,
// a wait for the task that called exit). A task launched after that wait is born cancelled and not
// waited for. No library is cleaned up at exit, so every thread still working then (tasks, the
// host's own threads, the main thread when a task calls exit) may go on using them until the
// process ends. A forked child does not wait for its parent's tasks, nor is it exiting.
template <class T>
class Task {
public:
    explicit Task(std::function<T()> body) : state_(std::make_shared<State>()) {
        auto state = state_;
        detail::launchDetached(state, [state, body = std::move(body)]() {
            std::optional<T> result(body());
            std::lock_guard lock(state->mutex);
            state->result = std::move(result);
        });
    }

    void cancel() const { state_->stop.request_stop(); }
    bool isCancelled() const { return state_->stop.stop_requested(); }
    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    // Waits for the end; returns the body's value or rethrows its error. The wait itself is not
    // cut short by the waiter's cancellation.
    T value() const {
        std::unique_lock lock(state_->mutex);
        state_->done.wait(lock, [&] { return state_->finished; });
        if (state_->error) std::rethrow_exception(state_->error);
        return *state_->result;
    }

    // As value(), but a cancellation of the waiting task is passed on to this task.
    T valueLinkingCancellation() const {
        std::stop_callback link(this_task::stopToken(), [state = state_] { state->stop.request_stop(); });
        return value();
    }

private:
    struct State : detail::TaskStateBase {
        std::optional<T> result;
    };
    std::shared_ptr<State> state_;
};

template <>
class Task<void> {
public:
    explicit Task(std::function<void()> body);
    void cancel() const;
    bool isCancelled() const;
    bool isFinished() const;
    void value() const;
    void valueLinkingCancellation() const;

private:
    std::shared_ptr<detail::TaskStateBase> state_;
};

// For serial services: releases a held lock for a wait (a call out, a transfer, a sleep) and
// takes it back when the scope ends, also when the wait throws.
class Unlocked {
public:
    explicit Unlocked(std::unique_lock<std::mutex>& lock) : lock_(lock) { lock_.unlock(); }
    ~Unlocked() { lock_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    std::unique_lock<std::mutex>& lock_;
};

// For serial services: one operation at a time through a stretch that spans waits. Waits (the
// lock released) until nobody else holds the turn, and gives it back when the scope ends, also
// when it unwinds. Made and ended with the lock held.
class ServiceTurn {
public:
    ServiceTurn(std::unique_lock<std::mutex>& lock, bool& busy, std::condition_variable& idle)
        : busy_(busy), idle_(idle) {
        idle_.wait(lock, [this] { return !busy_; });
        busy_ = true;
    }
    ~ServiceTurn() {
        busy_ = false;
        idle_.notify_all();
    }
    ServiceTurn(const ServiceTurn&) = delete;
    ServiceTurn& operator=(const ServiceTurn&) = delete;

private:
    bool& busy_;
    std::condition_variable& idle_;
};

}  // namespace quorlen
