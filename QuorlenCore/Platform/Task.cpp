#include "QuorlenCore/Platform/Task.h"

#include "QuorlenCore/Platform/Crypto.h"

#include <cmath>
#include <thread>
#include <utility>

namespace quorlen {

namespace {

// A default-constructed token has no state and is never stopped: the token of a thread that
// runs no task.
thread_local std::stop_token currentToken;

}  // namespace

namespace this_task {

std::stop_token stopToken() { return currentToken; }

bool isCancelled() { return currentToken.stop_requested(); }

void checkCancellation() {
    if (currentToken.stop_requested()) throw CancellationError();
}

void sleepFor(std::chrono::duration<double> duration) {
    checkCancellation();
    const double seconds = duration.count();
    if (!(seconds > 0)) return;  // zero, negative and NaN only check

    std::stop_token token = currentToken;
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);

    // Waits in bounded steps so that huge (or infinite) durations never overflow a time point.
    constexpr double step = 3600.0;
    double remaining = seconds;
    while (remaining > 0) {
        const double slice = remaining < step ? remaining : step;
        const auto start = std::chrono::steady_clock::now();
        const auto deadline =
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(slice));
        // The predicate is never true: only the deadline or a stop request ends the wait.
        while (std::chrono::steady_clock::now() < deadline) {
            wakeUp.wait_until(lock, token, deadline, [] { return false; });
            if (token.stop_requested()) throw CancellationError();
        }
        if (std::isinf(remaining)) continue;
        remaining -= slice;
    }
    checkCancellation();
}

}  // namespace this_task

TaskScope::TaskScope(std::stop_token token) : previous_(std::exchange(currentToken, std::move(token))) {}

TaskScope::~TaskScope() { currentToken = std::move(previous_); }

namespace detail {

void launchDetached(std::shared_ptr<TaskStateBase> state, std::function<void()> body) {
    std::thread([state = std::move(state), body = std::move(body)]() mutable {
        currentToken = state->stop.get_token();
        std::exception_ptr error;
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
        currentToken = std::stop_token();
        releaseThreadCryptoState();
        {
            std::lock_guard lock(state->mutex);
            state->error = std::move(error);
            state->finished = true;
            state->done.notify_all();
        }
        // The body's captures go only after the waiters are released: a destructor among them
        // may itself wait for this task.
        body = nullptr;
    }).detach();
}

}  // namespace detail

Task<void>::Task(std::function<void()> body) : state_(std::make_shared<detail::TaskStateBase>()) {
    detail::launchDetached(state_, std::move(body));
}

void Task<void>::cancel() const { state_->stop.request_stop(); }

bool Task<void>::isCancelled() const { return state_->stop.stop_requested(); }

bool Task<void>::isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

void Task<void>::value() const {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->finished; });
    if (state_->error) std::rethrow_exception(state_->error);
}

void Task<void>::valueLinkingCancellation() const {
    std::stop_callback link(this_task::stopToken(), [state = state_] { state->stop.request_stop(); });
    value();
}

}  // namespace quorlen
