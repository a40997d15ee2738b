#pragma once
// The last rows a triggered read was handed, every channel's, at most
// `capacity` of them: where a segment's pretrigger reaches back past the
// samples the daemon led it with, into blocks read before. The memory grows
// with the rows kept, never beyond them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/task_data_queue.h"

class RowHistory {
public:
    explicit RowHistory(std::uint64_t capacity) : capacity_(capacity) {}

    std::uint64_t Size() const { return size_; }

    // Rows [first, first + count) of every channel's block.
    void Append(const std::vector<SampleBlock>& blocks, std::uint64_t first, std::uint64_t count)
    {
        if (capacity_ == 0 || count == 0) return;
        if (rings_.size() != blocks.size()) {
            rings_.assign(blocks.size(), {});
            head_ = 0;
            size_ = 0;
        }
        // Only the newest capacity rows can stay.
        if (count > capacity_) {
            first += count - capacity_;
            count = capacity_;
        }
        for (std::size_t c = 0; c < blocks.size(); ++c)
            Put(rings_[c], blocks[c].raw() + first * sizeof(double), count);
        const std::uint64_t grown = size_ + count;
        if (grown > capacity_) head_ = (head_ + grown - capacity_) % capacity_;
        size_ = std::min(grown, capacity_);
    }

    void Clear()
    {
        head_ = 0;
        size_ = 0;
        for (auto& ring : rings_)
            ring.clear();
    }

    // The newest count rows (count <= Size()), oldest first, a block per channel.
    std::vector<SampleBlock> Last(std::uint64_t count) const
    {
        std::vector<SampleBlock> out;
        out.reserve(rings_.size());
        std::vector<double> values(count);
        for (const auto& ring : rings_) {
            const std::uint64_t from = head_ + size_ - count;
            for (std::uint64_t i = 0; i < count; ++i)
                values[i] = ring[(from + i) % ring.size()];
            out.emplace_back(values);
        }
        return out;
    }

private:
    // Writes count values after the newest row of ring: the ring grows up to
    // capacity, then wraps.
    void Put(std::vector<double>& ring, const char* from, std::uint64_t count) const
    {
        std::uint64_t done = 0;
        if (ring.size() < capacity_) {
            const std::uint64_t grow = std::min(count, capacity_ - ring.size());
            const std::size_t at = ring.size();
            ring.resize(at + grow);
            std::memcpy(ring.data() + at, from, grow * sizeof(double));
            done = grow;
        }
        // Full: the slot after the newest row is the oldest one's.
        std::uint64_t tail = (head_ + size_ + done) % capacity_;
        while (done < count) {
            const std::uint64_t piece = std::min(count - done, capacity_ - tail);
            std::memcpy(ring.data() + tail, from + done * sizeof(double), piece * sizeof(double));
            done += piece;
            tail = (tail + piece) % capacity_;
        }
    }

    std::uint64_t capacity_;
    std::vector<std::vector<double>> rings_;
    std::uint64_t head_ = 0;  // oldest row
    std::uint64_t size_ = 0;
};
