#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane {

// One bit per sample, 64 samples a word. Bits past size() are kept clear, so word-wise
// unions and differences never leak beyond the last sample.
class Bitmask {
public:
    explicit Bitmask(std::int64_t bits)
        : bits_(bits > 0 ? bits : 0), words_(static_cast<std::size_t>((bits_ + 63) / 64), 0) {}

    std::int64_t size() const { return bits_; }

    bool test(std::int64_t i) const {
        return (words_[word(i)] >> offset(i)) & 1u;
    }

    void set(std::int64_t i) { words_[word(i)] |= std::uint64_t{1} << offset(i); }

    // Sets [p, q], both inclusive, clipped to [0, size() - 1]: a partial first word, whole
    // words, a partial last word.
    void setRange(std::int64_t p, std::int64_t q) {
        if (p < 0) p = 0;
        if (q > bits_ - 1) q = bits_ - 1;
        if (p > q) return;
        const std::size_t first = word(p);
        const std::size_t last = word(q);
        const std::uint64_t head = ~std::uint64_t{0} << offset(p);
        const std::uint64_t tail = ~std::uint64_t{0} >> (63 - offset(q));
        if (first == last) {
            words_[first] |= head & tail;
            return;
        }
        words_[first] |= head;
        for (std::size_t k = first + 1; k < last; ++k) words_[k] = ~std::uint64_t{0};
        words_[last] |= tail;
    }

    // Lowest set position >= from, or size() when there is none.
    std::int64_t nextSet(std::int64_t from) const { return scan(from, 0); }

    // Lowest clear position >= from, or size() when there is none.
    std::int64_t nextClear(std::int64_t from) const { return scan(from, ~std::uint64_t{0}); }

    Bitmask& operator|=(const Bitmask& other) {
        for (std::size_t k = 0; k < words_.size() && k < other.words_.size(); ++k) words_[k] |= other.words_[k];
        return *this;
    }

    // Clears every bit that is set in other.
    Bitmask& clearWhere(const Bitmask& other) {
        for (std::size_t k = 0; k < words_.size() && k < other.words_.size(); ++k) words_[k] &= ~other.words_[k];
        return *this;
    }

private:
    static std::size_t word(std::int64_t i) { return static_cast<std::size_t>(i >> 6); }
    static unsigned offset(std::int64_t i) { return static_cast<unsigned>(i & 63); }

    // flip = 0 finds set bits, all ones finds clear bits (past the end counts as none).
    std::int64_t scan(std::int64_t from, std::uint64_t flip) const {
        if (from < 0) from = 0;
        if (from >= bits_) return bits_;
        std::size_t k = word(from);
        std::uint64_t w = (words_[k] ^ flip) & (~std::uint64_t{0} << offset(from));
        while (w == 0) {
            if (++k == words_.size()) return bits_;
            w = words_[k] ^ flip;
        }
        const std::int64_t pos = static_cast<std::int64_t>(k) * 64 + std::countr_zero(w);
        return pos < bits_ ? pos : bits_;
    }

    std::int64_t bits_;
    std::vector<std::uint64_t> words_;
};

}  // namespace korvane
