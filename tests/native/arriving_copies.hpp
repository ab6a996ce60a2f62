// An arriving input for the native checks: it hands its pieces over one at a
// time, each in a copy of its own that is poisoned and freed as soon as the
// input lets it go, so a piece used after its release shows as a wrong byte
// (and under ASan as a use after free). It freezes before the piece at
// `freezeAt`, if any.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "../../Tavolin/simpleImage_ext/core/zstream.hpp"

class ArrivingCopies final : public simg::core::ArrivingInput {
public:
    explicit ArrivingCopies(std::span<const simg::core::ByteSpan> pieces, std::size_t freezeAt = SIZE_MAX)
        : pieces_(pieces), freezeAt_(freezeAt) {}

private:
    simg::core::ByteSpan fetch() override {
        while (next_ < pieces_.size()) {
            if (next_ == freezeAt_) freeze();
            const simg::core::ByteSpan piece = pieces_[next_++];
            if (piece.empty()) continue;
            const std::vector<std::uint8_t>& copy = copies_.emplace_back(piece.begin(), piece.end());
            return {copy.data(), copy.size()};
        }
        return {};
    }

    void release(std::size_t count) override {
        if (count > copies_.size()) std::abort();  // more let go than handed out
        for (std::size_t i = 0; i < count; ++i) {
            std::fill(copies_.front().begin(), copies_.front().end(), 0xA5);
            copies_.pop_front();
        }
    }

    std::span<const simg::core::ByteSpan> pieces_;
    std::size_t next_ = 0;
    const std::size_t freezeAt_;
    std::deque<std::vector<std::uint8_t>> copies_;  // a deque never moves its elements' bytes
};
