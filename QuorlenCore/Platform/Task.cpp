#include "QuorlenCore/Platform/Task.h"

#include "QuorlenCore/Platform/Crypto.h"

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace quorlen {

namespace {

// A default-constructed token has no state and is never stopped: the token of a thread that
// runs no task.
thread_local std::stop_token currentToken;

// The entry of the task thread this is (0: none).
thread_local std::uint64_t ownTaskThread = 0;

// How long the exit waits for the tasks it cancelled, in all. Cancellation does not reach every
// blocking call (a read nobody answers, a wait for a task that itself called exit), and such a
// task must not hold the process open.
constexpr std::chrono::seconds exitWaitLimit{2};

// Every thread a task runs on, from before it starts until its last library step. Nobody waits
// for a detached task whose result nobody reads, so the process waits for them all as it exits:
// a task that its cancellation reaches then ends before the exit handlers and static destructors
// that come after the wait (the host's own among them).
class TaskThreads {
public:
    // Never destroyed: threads use it up to their last step, whenever that comes.
    static TaskThreads& shared() {
        static TaskThreads* const threads = new TaskThreads;
        return *threads;
    }

    std::uint64_t add(std::stop_source stop) {
        std::unique_lock lock(mutex_);
        const std::uint64_t id = ++added_;
        running_.emplace(id, stop);
        // Launched while the exit waits (a cancelled task starting a helper): it has no future
        // either, and the wait counts it.
        if (exiting_) {
            lock.unlock();
            stop.request_stop();
        }
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        running_.erase(id);
        ended_.notify_all();
    }

    // At exit: every other task is cancelled, since nobody can take its result any more, and
    // waited for, up to the bound. A thread that calls exit from inside a task does not wait for
    // itself.
    void cancelAndAwaitOthers() {
        const auto deadline = std::chrono::steady_clock::now() + exitWaitLimit;
        std::unique_lock lock(mutex_);
        exiting_ = true;
        std::vector<std::stop_source> others;
        for (const auto& [id, stop] : running_) {
            if (id != ownTaskThread) others.push_back(stop);
        }
        {
            // Stop callbacks run here, and none of them may find this lock taken.
            Unlocked cancelling(lock);
            for (std::stop_source& stop : others) stop.request_stop();
        }
        ended_.wait_until(lock, deadline, [&] { return othersEnded(); });
    }

    // A forked child has only the thread that forked: the others' entries would hold its exit for
    // the whole bound. Nor is the child exiting when its parent was.
    static void beforeFork() { shared().mutex_.lock(); }
    static void afterForkInParent() { shared().mutex_.unlock(); }
    static void afterForkInChild() {
        TaskThreads& threads = shared();
        std::erase_if(threads.running_, [](const auto& entry) { return entry.first != ownTaskThread; });
        threads.exiting_ = false;
        threads.mutex_.unlock();
    }

private:
    bool othersEnded() const {
        return running_.empty() || (running_.size() == 1 && running_.begin()->first == ownTaskThread);
    }

    std::mutex mutex_;
    std::condition_variable ended_;
    std::map<std::uint64_t, std::stop_source> running_;
    std::uint64_t added_ = 0;
    bool exiting_ = false;
};

// A task thread is detached from the moment it exists: were it detached only after its creation
// returned, a task that ended first and an exit in between would leave a finished thread that
// nobody joins.
void* runDetachedThread(void* argument) {
    const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
    (*run)();
    return nullptr;
}

void startDetachedThread(std::function<void()> run) {
    auto owned = std::make_unique<std::function<void()>>(std::move(run));
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0) {
        error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (error == 0) error = ::pthread_create(&thread, &attributes, runDetachedThread, owned.get());
        ::pthread_attr_destroy(&attributes);
    }
    if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot start a task thread");
    owned.release();  // the thread owns it now
}

void awaitTaskThreadsAtExit() { TaskThreads::shared().cancelAndAwaitOthers(); }

// No library is cleaned up after the wait: a thread the wait does not cover (a host's own, a task
// past the bound or launched after the wait, the main thread when a task called exit) may still be
// inside a call, and the process's end frees the memory anyway.
void registerExitWaitOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(awaitTaskThreadsAtExit);
        ::pthread_atfork(TaskThreads::beforeFork, TaskThreads::afterForkInParent, TaskThreads::afterForkInChild);
    });
}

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
    registerExitWaitOnce();
    // Counted before the thread exists, so that an exit right after this call waits for it.
    const std::uint64_t entry = TaskThreads::shared().add(state->stop);
    try {
        startDetachedThread([state = std::move(state), body = std::move(body), entry]() mutable {
            ownTaskThread = entry;
            currentToken = state->stop.get_token();
            std::exception_ptr error;
            try {
                body();
            } catch (...) {
                error = std::current_exception();
            }
            currentToken = std::stop_token();
            {
                std::lock_guard lock(state->mutex);
                state->error = std::move(error);
                state->finished = true;
                state->done.notify_all();
            }
            // The body's captures go only after the waiters are released: a destructor among
            // them may itself wait for this task.
            body = nullptr;
            state.reset();
            releaseThreadCryptoState();
            // The last step: from here on the thread touches nothing that exit handlers free.
            TaskThreads::shared().remove(entry);
        });
    } catch (...) {
        TaskThreads::shared().remove(entry);
        throw;
    }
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
