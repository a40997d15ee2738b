// The latest values of one channel that a triggered task did not send: what
// lies before the next trigger segment, kept for its pretrigger samples. A
// ring of at most `capacity` values; the memory is taken on first use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace qm_protocol {

class sample_history {
public:
    sample_history() = default;
    explicit sample_history(std::size_t capacity) : capacity_(capacity) {}

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Appends count values; the oldest go when more than capacity are kept.
    void append(const double* values, std::size_t count)
    {
        if (capacity_ == 0 || count == 0) {
            return;
        }
        if (ring_.empty()) {
            ring_.resize(capacity_);
        }
        if (count >= capacity_) {
            std::memcpy(ring_.data(), values + (count - capacity_), capacity_ * sizeof(double));
            head_ = 0;
            size_ = capacity_;
            return;
        }
        std::size_t tail = (head_ + size_) % capacity_;
        for (std::size_t done = 0; done < count;) {
            const std::size_t piece = std::min(count - done, capacity_ - tail);
            std::memcpy(ring_.data() + tail, values + done, piece * sizeof(double));
            done += piece;
            tail = (tail + piece) % capacity_;
        }
        const std::size_t grown = size_ + count;
        if (grown > capacity_) {
            head_ = (head_ + grown - capacity_) % capacity_;
        }
        size_ = std::min(grown, capacity_);
    }

    // Writes the kept values, oldest first, to out (size() of them).
    void copy_to(double* out) const
    {
        const std::size_t first = std::min(size_, capacity_ - head_);
        if (first > 0) {
            std::memcpy(out, ring_.data() + head_, first * sizeof(double));
        }
        if (size_ > first) {
            std::memcpy(out + first, ring_.data(), (size_ - first) * sizeof(double));
        }
    }

    // Forgets the values; the memory stays for the next ones.
    void clear()
    {
        head_ = 0;
        size_ = 0;
    }

private:
    std::size_t capacity_ = 0;
    std::vector<double> ring_;
    std::size_t head_ = 0;  // oldest value
    std::size_t size_ = 0;
};

}  // namespace qm_protocol
