// Output values received for one channel and not written yet, oldest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qm_capture {

class PendingValues {
public:
    // Appends the whole 8-byte doubles of a message (little-endian); a
    // trailing part of fewer than 8 bytes is ignored.
    void append(const void* data, std::size_t bytes)
    {
        const std::size_t n = bytes / sizeof(double);
        const std::size_t old = values_.size();
        values_.resize(old + n);
        if (n) std::memcpy(values_.data() + old, data, n * sizeof(double));
    }
    // Removes the first n values (all when fewer).
    void drop(std::size_t n)
    {
        if (n >= values_.size())
            values_.clear();
        else
            values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::size_t size() const { return values_.size(); }
    const double* data() const { return values_.data(); }

private:
    std::vector<double> values_;
};

}  // namespace qm_capture
