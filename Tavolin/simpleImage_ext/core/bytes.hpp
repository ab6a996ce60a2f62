// A growable heap byte buffer for the codec core's work and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace simg::core {

using Byte = std::uint8_t;

class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    Bytes(Bytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(Bytes&& other) noexcept {
        swap(other);
        return *this;
    }
    ~Bytes() { std::free(data_); }

    Byte* data() { return data_; }
    const Byte* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // Exactly `size` zero bytes, in fresh memory (pages stay uncommitted
    // until written). False when memory is short.
    bool assignZeroed(std::size_t size) {
        Byte* fresh = static_cast<Byte*>(std::calloc(size ? size : 1, 1));
        if (!fresh) return false;
        std::free(data_);
        data_ = fresh;
        size_ = capacity_ = size;
        return true;
    }

    // Room for at least `capacity` bytes; grows at least geometrically so
    // that appending costs amortised constant time. False when memory is short.
    bool reserve(std::size_t capacity) {
        if (capacity <= capacity_) return true;
        std::size_t grown = capacity_ + capacity_ / 2;
        if (grown < capacity) grown = capacity;
        return reserveExactly(grown) || reserveExactly(capacity);
    }

    bool resize(std::size_t size) {
        if (!reserve(size)) return false;
        size_ = size;
        return true;
    }

    bool append(const Byte* bytes, std::size_t count) {
        if (!reserve(size_ + count)) return false;
        if (count) std::memcpy(data_ + size_, bytes, count);
        size_ += count;
        return true;
    }

    void clear() { size_ = 0; }

    void swap(Bytes& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    // Room for exactly `capacity` bytes (at least the size held).
    bool reserveExactly(std::size_t capacity) {
        if (capacity < size_) capacity = size_;
        Byte* grown = static_cast<Byte*>(std::realloc(data_, capacity ? capacity : 1));
        if (!grown) return false;
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

private:
    Byte* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace simg::core
