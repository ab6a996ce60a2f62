#include "worker_sink.hpp"

#include <atomic>
#include <new>
#include <utility>

#include "pool.hpp"

namespace simg::core {

// Takes the bytes handed over to it, in order, and passes them on to the
// inner sink: one task for a whole stream. Hand-overs come every few hundred
// microseconds, so both sides spin a moment before they sleep.
class WorkerSink::Worker final : public PoolTask {
public:
    explicit Worker(InflateSink& inner) : inner_(inner) {}

    // Hands over the next bytes, once the last are done; none to end.
    void post(ByteSpan bytes) {
        bytes_ = bytes;
        posted_.fetch_add(1, std::memory_order_release);
        posted_.notify_one();
    }
    // Waits until the bytes posted last are done.
    void awaitDone() {
        const std::uint32_t posted = posted_.load(std::memory_order_relaxed);
        for (std::uint32_t done = done_.load(std::memory_order_acquire); done != posted;)
            done = awaitChange(done_, done);
    }

protected:
    void run() override {
        for (std::uint32_t seen = 0;;) {
            seen = awaitChange(posted_, seen);
            if (bytes_.empty()) return;
            inner_.take(bytes_);
            done_.store(seen, std::memory_order_release);
            done_.notify_one();
        }
    }

private:
    InflateSink& inner_;
    ByteSpan bytes_;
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
// after a turn wait for nothing: the worker reads the other buffer.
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

void WorkerSink::turn() {
    finish();
    if (taken_.empty()) return;
    if (!worker_) return settle();
    handOver();
    worker_->post(taken_);
    posted_ = taken_;
    taken_ = {};
}

void WorkerSink::settle() {
    finish();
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

// The owner prepares for the bytes taken since the last turn; the worker waits.
void WorkerSink::handOver() {
    total_ += taken_.size();
    owner_.prepare(total_);
}

// Waits until the bytes posted last are done; should no worker have taken the
// task up, passes them on here and goes on alone.
void WorkerSink::finish() {
    if (posted_.empty()) return;
    if (worker_->claim()) {
        worker_.reset();
        serial_ = true;
        inner_.take(posted_);
    } else {
        worker_->awaitDone();
    }
    posted_ = {};
}

}  // namespace simg::core
