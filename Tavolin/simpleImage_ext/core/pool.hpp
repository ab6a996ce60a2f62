// One pool of worker threads for the whole process, shared by every call
// that splits its work, so that calls on several threads do not start more
// workers than there are CPUs.
//
// The pool holds one worker fewer than the CPUs the process may run on
// (sched_getaffinity), since the thread that offers work works too;
// TAVOLIN_THREADS=N in the environment caps the threads of a call at N (1:
// no workers at all). Workers start when work is offered and none is idle,
// and end after a second without work. A child forked while workers run
// starts with none and makes its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace simg::core {

// A piece of work a worker or the offering thread runs, whichever claims it
// first.
class PoolTask {
public:
    virtual ~PoolTask() = default;

    // Takes the task to run (or to drop): true for the one caller that gets it.
    bool claim() {
        int expected = kOffered;
        return state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
    }
    bool claimed() const { return state_.load(std::memory_order_acquire) != kOffered; }
    bool done() const { return state_.load(std::memory_order_acquire) == kDone; }
    // Runs a claimed task and marks it done, waking whoever waits for it.
    void runClaimed() {
        run();
        state_.store(kDone, std::memory_order_release);
        state_.notify_all();
    }
    // Waits until a claimed task is done.
    void waitDone() const {
        for (int now = state_.load(std::memory_order_acquire); now != kDone;
             now = state_.load(std::memory_order_acquire))
            state_.wait(now, std::memory_order_acquire);
    }

protected:
    virtual void run() = 0;

private:
    static constexpr int kOffered = 0, kClaimed = 1, kDone = 2;
    std::atomic<int> state_{kOffered};
};

// How many workers the pool may run (0: none, work stays on the calling
// thread). The first call reads TAVOLIN_THREADS: make it where nothing
// changes the environment meanwhile.
unsigned poolWorkers();

// Waits until `value` is no longer `old` and returns it: spinning for a
// moment first, for hand-overs between threads that come every few hundred
// microseconds, then asleep.
std::uint32_t awaitChange(const std::atomic<std::uint32_t>& value, std::uint32_t old);

// Offers a task to the workers (in the order offered, across all callers).
// The caller keeps its own reference and must, before letting the task's
// inputs go, either claim it itself or wait until it is done.
void poolOffer(std::shared_ptr<PoolTask> task);

}  // namespace simg::core
