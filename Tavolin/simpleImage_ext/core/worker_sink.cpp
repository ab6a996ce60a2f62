#include "worker_sink.hpp"

#include <atomic>
#include <new>
#include <utility>

#include "pool.hpp"

namespace simg::core {

// Takes the bytes handed over to it, in order, and passes them on to the
// inner sink: one task for a whole stream. Up to kTurnBuffers - 1 hand-overs
// may wait for it. They come every few hundred microseconds, so both sides
// spin a moment before they sleep.
class WorkerSink::Worker final : public PoolTask {
public:
    explicit Worker(InflateSink& inner) : inner_(inner) {}

    // Hands over the next bytes; none to end.
    void post(ByteSpan bytes) {
        const std::uint32_t posted = posted_.load(std::memory_order_relaxed);
        queue_[posted % kTurnBuffers] = bytes;
        posted_.store(posted + 1, std::memory_order_release);
        posted_.notify_one();
    }
    // Hand-overs not done yet.
    std::uint32_t pending() const {
        return posted_.load(std::memory_order_relaxed) - done_.load(std::memory_order_acquire);
    }
    // Waits until no more than `most` hand-overs are not done.
    void awaitDone(std::uint32_t most) {
        const std::uint32_t posted = posted_.load(std::memory_order_relaxed);
        for (std::uint32_t done = done_.load(std::memory_order_acquire); posted - done > most;)
            done = awaitChange(done_, done);
    }
    // For the caller that claimed the task instead: passes what was handed
    // over on itself.
    void takeHere() {
        const std::uint32_t posted = posted_.load(std::memory_order_relaxed);
        for (std::uint32_t done = done_.load(std::memory_order_relaxed); done != posted; ++done)
            inner_.take(queue_[done % kTurnBuffers]);
    }

protected:
    void run() override {
        for (std::uint32_t next = 0;; ++next) {
            for (std::uint32_t posted = posted_.load(std::memory_order_acquire); posted == next;)
                posted = awaitChange(posted_, posted);
            const ByteSpan bytes = queue_[next % kTurnBuffers];
            if (bytes.empty()) return;
            inner_.take(bytes);
            done_.store(next + 1, std::memory_order_release);
            done_.notify_one();
        }
    }

private:
    InflateSink& inner_;
    ByteSpan queue_[kTurnBuffers];  // by hand-over, modulo their number
    std::atomic<std::uint32_t> posted_{0}, done_{0};
};

WorkerSink::WorkerSink(InflateSink& inner, Owner& owner, std::size_t expected)
    : inner_(inner), owner_(owner), expected_(expected) {}

WorkerSink::~WorkerSink() { close(); }

std::span<Byte> WorkerSink::room() {
    settle();
    return inner_.room();
}

void WorkerSink::filled(std::size_t count) {
    arrived(count);
    total_ += count;
    inner_.filled(count);
}

// The inflater hands its buffer over in order, so the bytes taken between two
// turns follow one another; any others are passed on first. The first bytes
// after a turn wait for nothing: the worker reads the other buffers.
void WorkerSink::take(std::span<const Byte> bytes) {
    arrived(bytes.size());
    if (!taken_.empty() && taken_.data() + taken_.size() != bytes.data()) settle();
    taken_ = taken_.empty() ? bytes : ByteSpan{taken_.data(), taken_.size() + bytes.size()};
}

// Asked first when the inflater's buffer is full.
bool WorkerSink::worksLater() {
    if (!worker_ && !serial_) start();
    return worker_ != nullptr;
}

// The bytes taken since the last turn go to the worker. Those of the turn
// kTurnBuffers - 1 turns back must be done with: with a hand-over at every
// turn, no more than kTurnBuffers - 1 may wait; a turn without one waits for
// all.
void WorkerSink::turn() {
    if (taken_.empty() || !worker_) return settle();
    handOver();
    if (worker_) {
        worker_->post(taken_);
        finish(kTurnBuffers - 1);
    } else {  // taken back while the owner prepared
        inner_.take(taken_);
    }
    taken_ = {};
}

void WorkerSink::settle() {
    finish(0);
    if (taken_.empty()) return;
    handOver();
    inner_.take(taken_);
    taken_ = {};
}

void WorkerSink::close() {
    settle();
    if (!worker_) return;
    if (!worker_->claim()) {  // else no worker ever took it up
        worker_->post({});
        worker_->waitDone();
    }
    worker_.reset();
}

// Unless the data inflated so far says that inflation is most of the work.
void WorkerSink::start() {
    if (input_ && arrived_ < kWorkerRatio * input_->fetched()) {
        serial_ = true;
        return;
    }
    try {
        auto worker = std::make_shared<Worker>(inner_);
        poolOffer(worker);
        worker_ = std::move(worker);
    } catch (const std::bad_alloc&) {
        serial_ = true;
    }
}

void WorkerSink::arrived(std::size_t count) {
    arrived_ += count;
    if (input_ && arrived_ > expected_) input_->freeze();
}

// The owner prepares for the bytes taken since the last turn, with the
// worker done when it must wait.
void WorkerSink::handOver() {
    total_ += taken_.size();
    if (owner_.prepared(total_)) return;
    finish(0);
    owner_.prepare(total_);
}

// Waits until no more than `most` hand-overs are not done; should no worker
// have taken the task up by the time one is awaited, passes them on here and
// goes on alone.
void WorkerSink::finish(std::uint32_t most) {
    if (!worker_ || worker_->pending() <= most) return;
    if (worker_->claim()) {
        worker_->takeHere();
        worker_.reset();
        serial_ = true;
    } else {
        worker_->awaitDone(most);
    }
}

}  // namespace simg::core
