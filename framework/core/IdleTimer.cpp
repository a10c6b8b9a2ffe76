#include "core/IdleTimer.h"

#include <chrono>
#include <pthread.h>
#include <system_error>

namespace fw {

bool IdleTimer::start(std::function<void()> handler, int periodMs) {
    stop();
    auto s = std::make_shared<State>();
    s->onTick = std::move(handler);
    s->period = periodMs > 0 ? periodMs : kPeriodMs;
    s->running = true;
    state_ = s;
    // The new thread takes the mutex before its first tick: by then `thread` and `state` are
    // set, so a handler that stops the timer finds both.
    std::lock_guard<std::mutex> lock(s->mutex);
    try {
        thread_ = std::thread(&IdleTimer::run, s);
    } catch (const std::system_error&) {
        s->running = false;
        state_.reset();
        return false;
    }
    return true;
}

void IdleTimer::stop() {
    if (state_) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->running = false;
        }
        state_->wake.notify_all();
    }
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();  // stopped from its own handler: it ends after this tick
        else
            thread_.join();
    }
    state_.reset();
}

bool IdleTimer::running() const {
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running;
}

void IdleTimer::run(std::shared_ptr<State> s) {
    pthread_setname_np(pthread_self(), "fw-idle");
    std::unique_lock<std::mutex> lock(s->mutex);
    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->period);
        // wait_until with a predicate resumes sleeping after spurious or signal wake-ups.
        if (s->wake.wait_until(lock, deadline, [&s] { return !s->running; })) return;
        lock.unlock();
        if (s->onTick) s->onTick();
        lock.lock();
        if (!s->running) return;
    }
}

}  // namespace fw
