// Inflated bytes worked on by a worker thread while the inflater goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "zstream.hpp"

namespace simg::core {

// Passes inflated bytes on to another sink, on a worker of the pool: at each
// turn of the fast inflater's buffers, the bytes taken since the last turn go
// to the worker, and a turn waits until it is done with those the inflater
// writes over next. Whether to is decided when the inflater's first buffer
// is full, by how well the data compresses (kWorkerRatio); until then, and
// without a worker, the bytes are passed on here, on the calling thread, as
// the sink settles. Should no worker have taken the work up by the time its
// first bytes are awaited, this thread takes it back and passes every byte on
// itself.
//
// The inner sink's take() may run on the worker; everything else of it
// (room(), filled(), stopNow()) runs on the calling thread, while the worker
// waits. So does the owner's prepare(), before bytes are taken on; its
// prepared() runs on the calling thread while the worker works.
class WorkerSink final : public InflateSink {
public:
    // What the owner does on the calling thread before bytes go on.
    class Owner {
    public:
        virtual ~Owner() = default;
        // Whether nothing is to be prepared for `total` bytes in all.
        virtual bool prepared(std::size_t total) const = 0;
        // `total` bytes in all are about to have gone to the inner sink.
        virtual void prepare(std::size_t total) = 0;
    };

    // `expected`: how many bytes the data should inflate to (see freezeBeyond).
    WorkerSink(InflateSink& inner, Owner& owner, std::size_t expected);
    WorkerSink(const WorkerSink&) = delete;
    WorkerSink& operator=(const WorkerSink&) = delete;
    ~WorkerSink() override;

    std::span<Byte> room() override;
    void filled(std::size_t count) override;
    void take(std::span<const Byte> bytes) override;
    bool stopNow() override { return inner_.stopNow(); }

    bool mayWorkLater() const override { return true; }
    bool worksLater() override;
    void turn() override;
    void settle() override;

    // Settles, and lets the worker go.
    void close();

    // Freezes `input` once bytes beyond the expected ones arrive, here on the
    // calling thread (the inner sink must not). The input also tells how well
    // the data compresses.
    void freezeBeyond(ArrivingInput* input) { input_ = input; }

private:
    class Worker;

    void start();
    void arrived(std::size_t count);
    void handOver();
    void finish(std::uint32_t most);

    InflateSink& inner_;
    Owner& owner_;
    const std::size_t expected_;
    ArrivingInput* input_ = nullptr;
    ByteSpan taken_;           // since the last turn
    std::size_t arrived_ = 0;  // bytes taken or filled in
    std::size_t total_ = 0;    // bytes handed to the inner sink or to the worker
    std::shared_ptr<Worker> worker_;
    bool serial_ = false;  // no worker: every byte goes on here
};

// Data that inflates to less than this many times its compressed size is
// mostly work for the inflater: a worker gains too little there to be worth
// a second core.
constexpr std::uint64_t kWorkerRatio = 4;

}  // namespace simg::core
