#include "pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace simg::core {
namespace {

constexpr auto kIdleLife = std::chrono::seconds(1);

// The CPUs this process may run on.
unsigned usableCpus() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    const unsigned cpus = std::thread::hardware_concurrency();
    return cpus ? cpus : 1;
}

// Threads a call may use in all: the CPUs, or TAVOLIN_THREADS when it is a
// positive number.
unsigned threadLimit() {
    unsigned limit = usableCpus();
    if (const char* text = std::getenv("TAVOLIN_THREADS")) {
        char* end = nullptr;
        const long asked = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && asked >= 1)
            limit = static_cast<unsigned>(std::min<long>(asked, limit));
    }
    return limit;
}

struct Pool {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<PoolTask>> queue;
    unsigned running = 0;  // worker threads alive
    unsigned idle = 0;     // of them, waiting for work
    unsigned limit = 0;    // workers allowed; worked out at first use
    bool sized = false;
};

// Never destroyed: workers may still wait on it while the process exits.
Pool& pool() {
    static Pool* const shared = [] {
        Pool* made = new Pool;
        // A fork copies the pool as it stands but none of its threads: the
        // lock is held across the fork so that the child's copy is whole,
        // and the child starts with an empty pool of its own (what the
        // parent's queue held is the parent's).
        pthread_atfork([] { pool().lock.lock(); }, [] { pool().lock.unlock(); },
                       [] {
                           Pool& p = pool();
                           new (&p.lock) std::mutex;
                           new (&p.wake) std::condition_variable;
                           new (&p.queue) std::deque<std::shared_ptr<PoolTask>>;
                           p.running = p.idle = 0;
                           // Sized again here, before another thread could
                           // change the environment.
                           p.limit = threadLimit() - 1;
                           p.sized = true;
                       });
        return made;
    }();
    return *shared;
}

void work() {
    Pool& p = pool();
    std::unique_lock held(p.lock);
    for (;;) {
        if (!p.queue.empty()) {
            std::shared_ptr<PoolTask> task = std::move(p.queue.front());
            p.queue.pop_front();
            held.unlock();
            if (task->claim()) task->runClaimed();
            task.reset();
            held.lock();
            continue;
        }
        ++p.idle;
        const bool woken = p.wake.wait_for(held, kIdleLife, [&p] { return !p.queue.empty(); });
        --p.idle;
        if (!woken) break;
    }
    --p.running;
}

unsigned limitLocked(Pool& p) {
    if (!p.sized) {
        p.limit = threadLimit() - 1;
        p.sized = true;
    }
    return p.limit;
}

}  // namespace

unsigned poolWorkers() {
    Pool& p = pool();
    std::lock_guard held(p.lock);
    return limitLocked(p);
}

std::uint32_t awaitChange(const std::atomic<std::uint32_t>& value, std::uint32_t old) {
    constexpr auto kSpin = std::chrono::microseconds(200);
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned round = 1;; ++round) {
        const std::uint32_t now = value.load(std::memory_order_acquire);
        if (now != old) return now;
        if (round % 64 == 0 && std::chrono::steady_clock::now() > until) break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    for (;;) {
        value.wait(old, std::memory_order_acquire);
        const std::uint32_t now = value.load(std::memory_order_acquire);
        if (now != old) return now;
    }
}

void poolOffer(std::shared_ptr<PoolTask> task) {
    Pool& p = pool();
    std::lock_guard held(p.lock);
    p.queue.push_back(std::move(task));
    if (p.idle == 0 && p.running < limitLocked(p)) {
        try {
            std::thread(work).detach();
            ++p.running;
        } catch (const std::system_error&) {
            // No new thread: the work is left to the threads there are and
            // to the caller.
        }
    }
    p.wake.notify_one();
}

}  // namespace simg::core
