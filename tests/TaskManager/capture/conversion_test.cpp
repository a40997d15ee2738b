/*
 * Tests the capture conversion routines against reference formulas computed here element by
 * element, bit for bit where doubles are compared. It covers element width by resolution,
 * analog-input masking, sign extension and scaling, raw unsigned conversion, and DIN1
 * trigger-record scanning. It also covers whole-cycle conversion in tiles, the channel data
 * header, output conversion with clamping and NaN counting, and scale validity. Pack lays elements
 * into byte buffers with an optional stride, Ain converts one element, and SameBits compares
 * doubles by representation. The cycle tests reuse one CycleChannel array across ConvertCycle
 * calls, so the DIN1 level carried between calls is part of what they check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "TaskManager/capture/CapturePeriod.h"
#include "TaskManager/capture/ChannelDataMessage.h"
#include "TaskManager/capture/CycleConversion.h"
#include "TaskManager/capture/OutputConversion.h"
#include "TaskManager/capture/SampleConversion.h"
#include "common/channel_kind.h"

using namespace qm_capture;

namespace {

// The trigger field of a record whose segment has no rising edge.
constexpr std::uint64_t kNone = kNoTrigger;

// Lays out elements of width W for one channel with the given stride (in elements).
template <unsigned W>
std::vector<std::uint8_t> Pack(const std::vector<std::uint64_t>& elements, std::size_t step = 1)
{
    using U = typename Element<W>::U;
    // One element per stride slot plus one trailing byte, all prefilled with 0xA5. A converter
    // that reads a gap or the byte past the last slot sees filler instead of an element. Example:
    // 4 elements of width 16 with step 3 take 4*3*2+1 = 25 bytes.
    std::vector<std::uint8_t> bytes(elements.size() * step * sizeof(U) + 1, 0xA5);
    for (std::size_t j = 0; j < elements.size(); ++j) {
        // The value is truncated to the element type and stored in host byte order at slot j*step,
        // so wider input bits are dropped.
        const U v = static_cast<U>(elements[j]);
        std::memcpy(bytes.data() + j * step * sizeof(U), &v, sizeof v);
    }
    return bytes;
}

// Converts a single packed element, with a stride of one element width, and returns the double
// written.
template <unsigned W>
double Ain(std::uint64_t element, unsigned bits, double m, double d)
{
    auto bytes = Pack<W>({element});
    double out = 0;
    // The stride is in bytes, so W/8 is exactly one element and leaves no gap.
    ConvertAin<W>(bytes.data(), W / 8, 1, MakeAinParams<W>(bits, m, d), &out);
    return out;
}

// Compares representations rather than values. 0.0 and -0.0 therefore differ, and a rounding
// difference of one ulp fails, which plain == would also catch except for signed zeros.
bool SameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// The width is the smallest of 8, 16, 32 or 64 bits that holds the resolution. A resolution of 0
// or one above 64 gives 0.
TEST(Conversion, ElementWidthFollowsResolution)
{
    const struct {
        std::uint32_t resolution;
        unsigned width;
    } cases[] = {{0, 0},   {1, 8},   {8, 8},   {9, 16},  {12, 16}, {16, 16},        {17, 32},
                 {24, 32}, {32, 32}, {33, 64}, {64, 64}, {65, 0},  {0xFFFFFFFFu, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ElementWidthForResolution(c.resolution), c.width) << c.resolution;
}

// Each element keeps its low `bits` bits, sign-extends from bit bits-1, then is scaled by m/d.
// Example: width 16, bits 12, element 0xF7FF masks to 0x7FF, the sign bit 0x800 is clear, so the
// value is 2047. Element 0x800 gives -2048.
TEST(Conversion, AinMasksSignExtendsAndScales)
{
    const double m = 10.0, d = 3.0;
    const struct {
        unsigned width;
        unsigned bits;
        std::uint64_t element;
        double signed_value;
    } cases[] = {
        {16, 16, 0x8000, -32768},
        {16, 12, 0x800, -2048},
        {16, 12, 0xF7FF, 2047},
        {16, 9, 0x100, -256},
        {32, 24, 0x00FFFFFF, -1},
        {32, 24, 0xFFFFFFFF, -1},
        {32, 24, 0x017FFFFF, 8388607},
        {32, 32, 0x80000000, -2147483648.0},
        {8, 8, 0x81, -127},
        {8, 1, 0x01, -1},
        {8, 1, 0xFE, 0},
        {64, 64, 0x8000000000000000ull, -9223372036854775808.0},
        {64, 40, 0xFF00008000000000ull, -549755813888.0},
        {64, 64, 0x7FFFFFFFFFFFFFFFull, 9223372036854775807.0},
    };
    for (const auto& c : cases) {
        double got = 0;
        switch (c.width) {
        case 8:
            got = Ain<8>(c.element, c.bits, m, d);
            break;
        case 16:
            got = Ain<16>(c.element, c.bits, m, d);
            break;
        case 32:
            got = Ain<32>(c.element, c.bits, m, d);
            break;
        case 64:
            got = Ain<64>(c.element, c.bits, m, d);
            break;
        }
        // The expected value multiplies first and divides second, so the converter must round
        // exactly as that two-step formula does.
        EXPECT_TRUE(SameBits(got, c.signed_value * m / d))
            << "W " << c.width << " bits " << c.bits << " element " << std::hex << c.element << " got " << got;
    }
}

// Multiply first, then divide, bit for bit; a power-of-two divisor takes the
// reciprocal path, which must round the same way.
TEST(Conversion, AinScalingIsBitExactForEveryDivisorKind)
{
    // The divisors mix powers of two (2^23, 32768, -0.125, 1024, 2^1000, 2^-900, 2^-60, 2^23) with
    // others. Magnitudes sit near both ends of the double range, where a product or quotient can
    // underflow or overflow, and the result must still match the plain multiply-then-divide.
    const double pairs[][2] = {{10, 8388608},  {3, 7},           {1, 32768},    {2.5, -0.125},
                               {0.1, 3e-300},  {7, 1e308},       {0.1, 1024},   {1e-300, 0x1p1000},
                               {10, 0x1p-900}, {1e300, 0x1p-60}, {3.3, 0x1p23}, {-1.0, 1.0}};
    // 0x7FFFFF and 0x800000 are the largest and smallest signed 24-bit values, and 0xFFFFFF is -1.
    // A fixed multiplier then spreads 4096 more values over the whole 32-bit range, including
    // their unused top bytes.
    std::vector<std::uint64_t> elements{0x7FFFFF, 0x800000, 0xFFFFFF, 1};
    for (std::uint64_t x = 0; x < 4096; ++x)
        elements.push_back(x * 2654435761u);
    auto bytes = Pack<32>(elements);
    std::vector<double> out(elements.size());
    for (const auto& p : pairs) {
        ConvertAin<32>(bytes.data(), 4, elements.size(), MakeAinParams<32>(24, p[0], p[1]), out.data());
        for (std::size_t j = 0; j < elements.size(); ++j) {
            // Reference sign extension: keep 24 bits and fill the top byte when bit 23 is set.
            // Example: 0x800000 becomes 0xFF800000, which is -8388608.
            std::uint32_t v = static_cast<std::uint32_t>(elements[j]) & 0xFFFFFFu;
            if (v & 0x800000u) v |= 0xFF000000u;
            const double want = static_cast<double>(static_cast<std::int32_t>(v)) * p[0] / p[1];
            ASSERT_TRUE(SameBits(out[j], want)) << p[0] << "/" << p[1] << " at " << j;
        }
    }
}

// Divisors that are not powers of two go through the reciprocal corrected by
// one fused multiply-add where the CPU has it: every value must carry the
// bits of the division, in packed and strided layouts, for every width.
TEST(Conversion, CorrectedReciprocalGivesTheBitsOfTheDivision)
{
    // None of these divisors is a power of two. They include negatives, a repeating fraction and
    // values far from 1.
    const double divisors[] = {3, 10.0 / 3, 7, 0.3, 1e-3, 12345.678, -3, 5, 9.81, 1.0 / 3, 0.1, 6.02e23, 1e-100};
    const double multipliers[] = {1, 10, 2.5, -1, 1e-6, 0.1, 3.3, 1e90};
    // Extremes of a 24-bit element and a spread over the whole range.
    std::vector<std::uint64_t> elements{0, 1, 2, 3, 0x7FFFFF, 0x7FFFFE, 0x800000, 0x800001, 0xFFFFFF, 0xFFFFFE};
    for (std::uint64_t x = 0; x < 20000; ++x)
        elements.push_back((x * 2654435761u) & 0xFFFFFF);
    // Step 1 is the packed layout. Step 3 leaves two filler elements between the read ones, which
    // exercises the strided path.
    for (const std::size_t step : {1u, 3u}) {
        const auto bytes = Pack<32>(elements, step);
        std::vector<double> out(elements.size());
        for (const double d : divisors) {
            for (const double m : multipliers) {
                const auto params = MakeAinParams<32>(24, m, d);
                // For these pairs exactly one of the two paths is chosen: the FMA-corrected
                // division whenever the reciprocal path is not taken.
                EXPECT_EQ(params.use_fma_division, !params.use_reciprocal) << m << "/" << d;
                ConvertAin<32>(bytes.data(), step * 4, elements.size(), params, out.data());
                for (std::size_t j = 0; j < elements.size(); ++j) {
                    std::uint32_t v = static_cast<std::uint32_t>(elements[j]);
                    if (v & 0x800000u) v |= 0xFF000000u;
                    const double want = static_cast<double>(static_cast<std::int32_t>(v)) * m / d;
                    ASSERT_TRUE(SameBits(out[j], want))
                        << m << "/" << d << " element " << std::hex << elements[j] << " step " << step;
                }
            }
        }
    }
    // Other widths, every element of the 8- and 16-bit ranges.
    for (const double d : divisors) {
        // All 65536 16-bit patterns are checked, then the first 256 are reused as every 8-bit
        // pattern. The expected value reinterprets each pattern as a signed integer of that width.
        std::vector<std::uint64_t> all(65536);
        for (std::uint64_t x = 0; x < all.size(); ++x)
            all[x] = x;
        const auto bytes16 = Pack<16>(all);
        std::vector<double> out(all.size());
        ConvertAin<16>(bytes16.data(), 2, all.size(), MakeAinParams<16>(16, 10, d), out.data());
        for (std::uint64_t x = 0; x < all.size(); ++x)
            ASSERT_TRUE(SameBits(out[x], static_cast<double>(static_cast<std::int16_t>(x)) * 10 / d)) << x << " " << d;
        // `out` keeps its 65536 slots; only the first 256 are written and checked for the 8-bit
        // run.
        all.resize(256);
        const auto bytes8 = Pack<8>(all);
        ConvertAin<8>(bytes8.data(), 1, all.size(), MakeAinParams<8>(8, -2.5, d), out.data());
        for (std::uint64_t x = 0; x < all.size(); ++x)
            ASSERT_TRUE(SameBits(out[x], static_cast<double>(static_cast<std::int8_t>(x)) * -2.5 / d)) << x << " " << d;
    }
}

// Operands outside the proven range keep the division.
TEST(Conversion, CorrectedReciprocalOnlyInsideItsRange)
{
    // FmaDivisionFits accepts ordinary operands only. A tiny or huge or infinite divisor, or a
    // huge or tiny multiplier, keeps the true division.
    EXPECT_TRUE(FmaDivisionFits(24, 10, 3));
    EXPECT_FALSE(FmaDivisionFits(24, 10, 3e-300));
    EXPECT_FALSE(FmaDivisionFits(24, 1e300, 3));
    EXPECT_FALSE(FmaDivisionFits(24, 1e-300, 3));
    EXPECT_FALSE(FmaDivisionFits(24, 10, 7e200));
    EXPECT_FALSE(FmaDivisionFits(24, 10, std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(MakeAinParams<32>(24, 0.1, 3e-300).use_fma_division);
    // 2^23 has an exact reciprocal, so no FMA correction is needed for it.
    EXPECT_FALSE(MakeAinParams<32>(24, 10, 8388608).use_fma_division);  // a power of two: the exact reciprocal
}

// The vector paths (packed and strided, four or eight at a time) and their
// scalar tails give the same bits as the plain per-element formula.
TEST(Conversion, EveryLayoutAndLengthMatchesThePlainFormula)
{
    // 0x80000000 and 0xFFFFFFFF add set top bits for the DIN1 scan, beyond the 24-bit extremes.
    std::vector<std::uint64_t> elements{0x7FFFFF, 0x800000, 0xFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0, 1};
    for (std::uint64_t x = 0; x < 200; ++x)
        elements.push_back(x * 2654435761u);
    const double pairs[][2] = {{10, 8388608}, {3, 7}, {1e300, 0x1p-60}};
    for (const std::size_t step : {1u, 3u, 8u}) {
        const auto bytes = Pack<32>(elements, step);
        // The counts sit around groups of 4 and 8 and around 64, which exercises each vector
        // path's scalar tail. 207 covers every element.
        for (const std::uint64_t n : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 63u, 64u, 65u, 207u}) {
            // The extra slot holds -7.0, so any write at index n shows up.
            std::vector<double> out(n + 1, -7.0);
            for (const auto& p : pairs) {
                ConvertAin<32>(bytes.data(), step * 4, n, MakeAinParams<32>(24, p[0], p[1]), out.data());
                for (std::uint64_t j = 0; j < n; ++j) {
                    std::uint32_t v = static_cast<std::uint32_t>(elements[j]) & 0xFFFFFFu;
                    if (v & 0x800000u) v |= 0xFF000000u;
                    const double want = static_cast<double>(static_cast<std::int32_t>(v)) * p[0] / p[1];
                    ASSERT_TRUE(SameBits(out[j], want)) << "step " << step << " n " << n << " at " << j;
                }
                EXPECT_EQ(out[n], -7.0) << "wrote past the end, step " << step << " n " << n;
            }
            // Raw conversion keeps all 32 bits unsigned, so 0xFFFFFFFF gives 4294967295.
            ConvertRaw<32>(bytes.data(), step * 4, n, out.data());
            for (std::uint64_t j = 0; j < n; ++j)
                ASSERT_EQ(out[j], static_cast<double>(static_cast<std::uint32_t>(elements[j]))) << step << " " << j;
            EXPECT_EQ(out[n], -7.0);
            // Edges from the top bits, against a per-element scan.
            std::vector<TriggerInfo> records, want;
            // The scan reuses `out` as its value buffer; only the records are compared here.
            ConvertDin1<32>(bytes.data(), step * 4, n, out.data(), records);
            // Reference scan: a segment runs from `start` to the sample where the top bit falls,
            // and its trigger is the rising sample inside it, or kNone. Level starts low, so a
            // high first element counts as a rise at 0.
            std::uint64_t start = 0, trigger = kNone;
            bool level = false;
            for (std::uint64_t j = 0; j < n; ++j) {
                const bool top = (elements[j] & 0x80000000u) != 0;
                if (top && !level) trigger = j;
                if (!top && level) {
                    want.push_back({start, trigger, j});
                    start = j;
                    trigger = kNone;
                }
                level = top;
            }
            // The final segment always closes at n, so even n = 0 yields one record {0, kNone, 0}.
            want.push_back({start, level ? trigger : kNone, n});
            EXPECT_EQ(records, want) << "step " << step << " n " << n;
        }
    }
}

// A whole cycle converted tile by tile: every channel's values carry the bits
// of the plain formula and the trigger records those of a per-element scan,
// with edges on, just before, just after and across tile boundaries, and
// chunks that end inside a tile.
struct CycleCase {
    const char* name;
    unsigned width;
    std::vector<ChannelKind> kinds;
    std::uint64_t count;
    // Field by field: a name shown in failures, the element width in bits, one kind per channel,
    // the samples in the chunk, and the tile passed to ConvertCycle.
    std::uint64_t tile;  // 0: the default for the stride
    // Samples [first, end) where the trigger bit is high.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> highs;
};

// Builds a chunk of interleaved channels, converts it with ConvertCycle, and checks every
// channel's values and records against per-element references. Trigger channels get their top bit
// from `highs`, and all other bits come from a scrambled value.
template <unsigned W>
void CheckTiledCycle(const CycleCase& cc)
{
    using U = typename Element<W>::U;
    using S = typename Element<W>::S;
    // A 32-bit element carries a 24-bit analog value; other widths use all their bits.
    const unsigned bits = W == 32 ? 24 : W;
    const std::size_t channels = cc.kinds.size();
    const std::size_t stride = channels * sizeof(U);
    // Scales of every kind of path: power of two with and without the
    // single factor, corrected reciprocal, and a divisor outside its range.
    const double scales[][2] = {{10, 8388608}, {3, 7}, {0.1, 3e-300}, {1e300, 0x1p-60}, {-2.5, 10.0 / 3}};
    const auto high = [&](std::uint64_t j) {
        for (const auto& [first, end] : cc.highs)
            if (j >= first && j < end) return true;
        return false;
    };
    std::vector<std::uint8_t> chunk(cc.count * stride + 1, 0xA5);
    for (std::uint64_t j = 0; j < cc.count; ++j) {
        for (std::size_t c = 0; c < channels; ++c) {
            // Mixing j and c makes each channel's value differ, so reading the wrong channel
            // offset fails.
            U v = static_cast<U>((j * 2654435761u + c * 40503u) ^ (j << 7));
            if (cc.kinds[c] == ChannelKind::Trigger)
                v = static_cast<U>((v & static_cast<U>(~(U{1} << (W - 1)))) | (high(j) ? U{1} << (W - 1) : U{0}));
            std::memcpy(chunk.data() + j * stride + c * sizeof(U), &v, sizeof v);
        }
    }
    std::vector<std::vector<double>> out(channels, std::vector<double>(cc.count + 1, -7.0));
    // Each channel's records are prefilled with {9,9,9}. A trigger channel must replace them
    // entirely, while any other channel must leave them untouched.
    std::vector<std::vector<TriggerInfo>> records(channels, std::vector<TriggerInfo>{{9, 9, 9}});
    std::vector<CycleChannel<W>> cycle(channels);
    for (std::size_t c = 0; c < channels; ++c) {
        cycle[c].kind = cc.kinds[c];
        cycle[c].ain = MakeAinParams<W>(bits, scales[c % 5][0], scales[c % 5][1]);
        // Channel c sits c elements into each sample, so the offset is in bytes.
        cycle[c].offset = c * sizeof(U);
        cycle[c].out = out[c].data();
        cycle[c].records = &records[c];
    }
    ConvertCycle<W>(chunk.data(), stride, cc.count, cycle.data(), cycle.size(), cc.tile);

    std::vector<TriggerInfo> want_records;
    std::uint64_t start = 0, trigger = kNone;
    // The first cycle of a capture: its first element is no edge.
    bool level = cc.count > 0 && high(0);
    for (std::uint64_t j = 0; j < cc.count; ++j) {
        if (high(j) && !level) trigger = j;
        if (!high(j) && level) {
            want_records.push_back({start, trigger, j});
            start = j;
            trigger = kNone;
        }
        level = high(j);
    }
    want_records.push_back({start, level ? trigger : kNone, cc.count});
    for (std::size_t c = 0; c < channels; ++c) {
        SCOPED_TRACE(testing::Message() << cc.name << ", channel " << c);
        EXPECT_FALSE(cycle[c].failed);
        for (std::uint64_t j = 0; j < cc.count; ++j) {
            U v;
            std::memcpy(&v, chunk.data() + j * stride + c * sizeof(U), sizeof v);
            // Trigger and counter channels carry the element as an unsigned value.
            double want = UnsignedToDouble(v);
            if (cc.kinds[c] == ChannelKind::AnalogInput) {
                // Mask to `bits`, then flip and subtract the sign bit to sign-extend. Example:
                // bits 24, v = 0x800000 gives 0 - 0x800000, which is 0xFF800000 as U, or -8388608.
                const U mask = bits == W ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << bits) - 1);
                const U sign = static_cast<U>(U{1} << (bits - 1));
                const auto x = static_cast<S>(static_cast<U>(((v & mask) ^ sign) - sign));
                want = static_cast<double>(x) * scales[c % 5][0] / scales[c % 5][1];
            }
            ASSERT_TRUE(SameBits(out[c][j], want)) << "sample " << j << " got " << out[c][j] << " want " << want;
        }
        // No channel may write past its `count` values.
        EXPECT_EQ(out[c][cc.count], -7.0) << "wrote past the block";
        if (cc.kinds[c] == ChannelKind::Trigger)
            EXPECT_EQ(records[c], want_records);
        else
            EXPECT_EQ(records[c], (std::vector<TriggerInfo>{{9, 9, 9}})) << "records of a channel without";
    }
}

// Each case below lists its edges as sample intervals [first, end); the comments on each entry
// give the boundary each one aims at.
TEST(CycleConversion, TilesGiveTheValuesAndRecordsOfTheWholeChunk)
{
    using K = ChannelKind;
    constexpr K A = K::AnalogInput;
    const std::vector<K> eight{A, A, A, A, A, A, A, K::Trigger};
    const CycleCase cases[] = {
        // Rising edge on a boundary, falling on the next; a pulse over a
        // boundary (191..192); a level high across many tiles; a one-sample
        // pulse in a tile's last sample; high at the end.
        {"32-bit, 8 channels, tile 64",
         32,
         eight,
         1000,
         64,
         {{64, 128}, {191, 193}, {300, 700}, {767, 768}, {999, 1000}}},
        // Edges on the element after and before a boundary, one sample past a tile.
        {"32-bit, AIN, DIN1, raw, one tile and one sample",
         32,
         {K::AnalogInput, K::Trigger, K::CounterInput},
         129,
         128,
         {{0, 1}, {127, 129}}},
        // Two channels side by side (a one-channel task): the last vector
        // group ends the chunk, so a read past it would show.
        {"32-bit, AIN and DIN1", 32, {K::AnalogInput, K::Trigger}, 1024, 0, {{3, 5}, {511, 513}, {1000, 1024}}},
        {"32-bit, DIN1 and AIN, tile 64", 32, {K::Trigger, K::AnalogInput}, 264, 64, {{0, 9}, {63, 65}, {200, 264}}},
        {"32-bit, AIN and raw", 32, {K::AnalogInput, K::CounterInput}, 72, 0, {}},
        // DIN1 first: the order of the channels does not matter.
        {"32-bit, the default tile",
         32,
         {K::Trigger, K::AnalogInput, K::AnalogInput, K::CounterInput},
         5000,
         0,
         {{511, 512}, {1023, 4000}}},
        {"16-bit, tile 64",
         16,
         {K::AnalogInput, K::CounterInput, K::Trigger, K::AnalogInput, K::AnalogInput},
         200,
         64,
         {{63, 65}, {128, 199}}},
        {"8-bit, tile 64", 8, {K::Trigger, K::AnalogInput, K::CounterInput}, 300, 64, {{0, 64}, {64, 65}, {190, 256}}},
        {"64-bit, tile 64", 64, {K::AnalogInput, K::Trigger}, 130, 64, {{1, 64}, {65, 128}, {129, 130}}},
        // A tile that is no multiple of the vector width or the scan's word.
        {"32-bit, tile 13", 32, eight, 100, 13, {{12, 14}, {25, 27}, {38, 90}}},
        {"empty chunk", 32, eight, 0, 64, {}},
    };
    // Widths other than 8, 16 or 32 go to the 64-bit instantiation.
    for (const auto& c : cases) {
        switch (c.width) {
        case 8:
            CheckTiledCycle<8>(c);
            break;
        case 16:
            CheckTiledCycle<16>(c);
            break;
        case 32:
            CheckTiledCycle<32>(c);
            break;
        default:
            CheckTiledCycle<64>(c);
            break;
        }
    }
}

// DIN1's level carries from one cycle to the next: a cycle that starts high
// after a high sample has no rising edge at its start, its first segment goes
// on from the cycle before. Before the capture's first sample, and after a
// cycle that left the channel out, the level is not known: the first sample
// is no edge.
TEST(CycleConversion, Din1LevelCarriesFromCycleToCycle)
{
    // The cycles run in order on one CycleChannel array, so each row's expected records depend on
    // how the row before ended. Example: "00111111" after a low end rises at 2, giving {0,2,8}.
    // "11110011" after the skipped cycle has an unknown level, so sample 0 is no edge and the rise
    // is at 6.
    const struct {
        const char* levels;  // DIN1's edge bit, 8 samples; "" leaves the channel out
        std::vector<TriggerInfo> records;
    } cycles[] = {
        {"11111111", {{0, kNone, 8}}},
        {"11110000", {{0, kNone, 4}, {4, kNone, 8}}},
        {"00111111", {{0, 2, 8}}},
        {"11111111", {{0, kNone, 8}}},
        {"01111111", {{0, kNone, 0}, {0, 1, 8}}},  // it falls right at the start
        {"", {}},
        {"11110011", {{0, kNone, 4}, {4, 6, 8}}},
    };
    // Channel 0 is a pass-through analog input (32 bits, scale 1/1). Channel 1 is DIN1 at byte
    // offset 4 of each 8-byte sample.
    CycleChannel<32> cycle[2];
    cycle[0].kind = ChannelKind::AnalogInput;
    cycle[0].ain = MakeAinParams<32>(32, 1, 1);
    cycle[1].kind = ChannelKind::Trigger;
    cycle[1].offset = 4;
    for (const auto& c : cycles) {
        SCOPED_TRACE(c.levels);
        std::vector<std::uint64_t> samples;
        // Each sample is two 32-bit elements: the analog value j, then DIN1 with its top bit taken
        // from `levels` and j in the low bits. An empty `levels` never sets the top bit.
        for (std::uint32_t j = 0; j < 8; ++j) {
            samples.push_back(j);
            samples.push_back((c.levels[0] != '\0' && c.levels[j] == '1' ? 0x80000000u : 0u) | j);
        }
        const auto bytes = Pack<32>(samples, 1);
        std::vector<double> ain(8), din(8);
        std::vector<TriggerInfo> records;
        cycle[0].out = ain.data();
        // A null `out` leaves DIN1 out of this cycle, which is what makes the next cycle's
        // starting level unknown.
        cycle[1].out = c.levels[0] != '\0' ? din.data() : nullptr;
        cycle[1].records = &records;
        // 8-byte stride, 8 samples, 2 channels, tile 64.
        ConvertCycle<32>(bytes.data(), 8, 8, cycle, 2, 64);
        EXPECT_EQ(records, c.records);
    }
    // One block on its own, with the level carried by hand.
    auto scan = FirstDin1Block();
    std::vector<double> out(4);
    std::vector<TriggerInfo> records;
    for (const auto& [elements, want] : std::vector<std::pair<std::vector<std::uint64_t>, std::vector<TriggerInfo>>>{
             {{0x80, 0x81, 0x02, 0x03}, {{0, kNone, 2}, {2, kNone, 4}}},
             {{0x80, 0x81, 0x82, 0x83}, {{0, 0, 4}}},
             {{0x80, 0x01, 0x82, 0x83}, {{0, kNone, 1}, {1, 2, 4}}}}) {
        const auto bytes = Pack<8>(elements);
        ConvertDin1<8>(bytes.data(), 1, 4, out.data(), records, scan);
        EXPECT_EQ(records, want);
    }
}

// A channel without room is left alone; the others are converted.
TEST(CycleConversion, ChannelsWithoutRoomAreLeftOut)
{
    // Three samples of two 32-bit channels: analog 1, 3, 5 and DIN1 elements whose top bits are
    // set.
    const auto bytes = Pack<32>({1, 0x80000002u, 3, 0x80000004u, 5, 6}, 1);
    std::vector<double> ain(3, -7.0), din(3, -7.0);
    std::vector<TriggerInfo> records{{9, 9, 9}};
    CycleChannel<32> cycle[2];
    cycle[0].kind = ChannelKind::AnalogInput;
    cycle[0].ain = MakeAinParams<32>(32, 1, 1);
    cycle[1].kind = ChannelKind::Trigger;
    cycle[1].offset = 4;
    cycle[1].records = &records;
    // Neither channel has an out buffer, so both are left out and the records keep their sentinel.
    ConvertCycle<32>(bytes.data(), 8, 3, cycle, 2, 64);
    EXPECT_EQ(records, (std::vector<TriggerInfo>{{9, 9, 9}}));
    cycle[0].out = ain.data();
    cycle[1].out = din.data();
    // With out set but records null, DIN1 is still left out: its buffer keeps -7.0 and its out
    // pointer comes back null.
    cycle[1].records = nullptr;  // no records: no trigger channel either
    ConvertCycle<32>(bytes.data(), 8, 3, cycle, 2, 64);
    EXPECT_EQ(ain, (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(din, (std::vector<double>(3, -7.0)));
    EXPECT_EQ(cycle[1].out, nullptr);
}

TEST(Conversion, ReadsEveryStepthElement)
{
    // Step 3 of 16-bit elements gives a 6-byte stride, passed in bytes below.
    auto bytes = Pack<16>({1, 2, 3, 4}, 3);
    std::vector<double> out(4);
    ConvertRaw<16>(bytes.data(), 3 * 2, 4, out.data());
    EXPECT_EQ(out, (std::vector<double>{1, 2, 3, 4}));
    // 16 bits with scale 1/1 turns small positive elements into their own values, so both paths
    // must pick the same elements.
    ConvertAin<16>(bytes.data(), 3 * 2, 4, MakeAinParams<16>(16, 1, 1), out.data());
    EXPECT_EQ(out, (std::vector<double>{1, 2, 3, 4}));
}

// Elements are never sign-extended: 0x81 is 129, not -127. 64-bit values round to nearest even:
// 2^64-1 gives 2^64, and 2^53+1 ties down to 2^53.
TEST(Conversion, RawIsUnsigned)
{
    std::vector<double> out(2);
    auto b8 = Pack<8>({0x81, 0xFF});
    ConvertRaw<8>(b8.data(), 1, 2, out.data());
    EXPECT_EQ(out, (std::vector<double>{129, 255}));
    auto b32 = Pack<32>({0x80000000u, 0xFFFFFFFFu});
    ConvertRaw<32>(b32.data(), 4, 2, out.data());
    EXPECT_EQ(out, (std::vector<double>{2147483648.0, 4294967295.0}));
    auto b64 = Pack<64>({0xFFFFFFFFFFFFFFFFull, (1ull << 53) + 1});
    ConvertRaw<64>(b64.data(), 8, 2, out.data());
    EXPECT_EQ(out[0], 18446744073709551616.0);
    EXPECT_EQ(out[1], 9007199254740992.0);
    // Rounding to nearest (even) across the whole range.
    std::vector<std::uint64_t> wide{1,
                                    (1ull << 53) + 3,
                                    (1ull << 63) + 1025,
                                    (1ull << 63) + 1024,
                                    0xFFFFFFFFFFFFFBFFull,
                                    0xFFFFFFFFFFFFFC00ull,
                                    0x123456789ABCDEF1ull,
                                    0xFEDCBA9876543210ull};
    for (std::uint64_t x = 0; x < 2000; ++x)
        wide.push_back(x * 0x9E3779B97F4A7C15ull);
    auto bw = Pack<64>(wide);
    std::vector<double> dw(wide.size());
    ConvertRaw<64>(bw.data(), 8, wide.size(), dw.data());
    for (std::size_t j = 0; j < wide.size(); ++j)
        ASSERT_EQ(dw[j], static_cast<double>(wide[j])) << std::hex << wide[j];
}

// Edge bit of each element, the records expected.
TEST(Conversion, TriggerRecordsOfKnownPatterns)
{
    const struct {
        std::vector<int> levels;
        std::vector<TriggerInfo> records;
    } cases[] = {
        {{0, 0, 1, 1, 0, 0, 0, 1}, {{0, 2, 4}, {4, 7, 8}}},
        {{0, 0, 0, 0, 0, 0, 0, 0}, {{0, kNone, 8}}},
        {{1, 1, 1, 1, 1, 1, 1, 1}, {{0, 0, 8}}},
        {{0, 1, 1, 0, 1, 1, 0, 0}, {{0, 1, 3}, {3, 4, 6}, {6, kNone, 8}}},
        {{1, 0, 1, 0}, {{0, 0, 1}, {1, 2, 3}, {3, kNone, 4}}},
        {{0, 0, 1}, {{0, 2, 3}}},
        {{}, {{0, kNone, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> e8, e16, e32, e64;
        for (std::size_t j = 0; j < c.levels.size(); ++j) {
            // Lower bits vary so only the edge bit can decide.
            const std::uint64_t low = j * 37 + 5;
            e8.push_back((c.levels[j] ? 0x80u : 0u) | (low & 0x7F));
            e16.push_back((c.levels[j] ? 0x8000u : 0u) | (low & 0x7FFF));
            e32.push_back((c.levels[j] ? 0x80000000u : 0u) | low);
            e64.push_back((c.levels[j] ? 0x8000000000000000ull : 0u) | low);
        }
        std::vector<double> out(c.levels.size());
        // `rec` is reused across widths, so each call must replace the records rather than append
        // to them.
        std::vector<TriggerInfo> rec{{9, 9, 9}};
        auto b8 = Pack<8>(e8);
        ConvertDin1<8>(b8.data(), 1, e8.size(), out.data(), rec);
        EXPECT_EQ(rec, c.records) << "8-bit";
        for (std::size_t j = 0; j < e8.size(); ++j)
            EXPECT_EQ(out[j], static_cast<double>(e8[j]));
        // 16-bit elements use step 2, a 4-byte stride, to cover the strided scan.
        auto b16 = Pack<16>(e16, 2);
        ConvertDin1<16>(b16.data(), 4, e16.size(), out.data(), rec);
        EXPECT_EQ(rec, c.records) << "16-bit";
        auto b32 = Pack<32>(e32);
        ConvertDin1<32>(b32.data(), 4, e32.size(), out.data(), rec);
        EXPECT_EQ(rec, c.records) << "32-bit";
        for (std::size_t j = 0; j < e32.size(); ++j)
            EXPECT_EQ(out[j], static_cast<double>(e32[j]));
        auto b64 = Pack<64>(e64);
        ConvertDin1<64>(b64.data(), 8, e64.size(), out.data(), rec);
        EXPECT_EQ(rec, c.records) << "64-bit";
    }
}

// The header is 144 bytes: device text in bytes 0..63, channel text in 64..127, both zero-padded.
// The sample count follows at 128 and the sampling index at 136, each as 8 little-endian bytes.
TEST(Conversion, ChannelDataHeaderLayout)
{
    const auto h = MakeChannelDataHeader("dev1,ip:127.0.0.5", "AIN1", ValuesPerCycle(48000), 0x0102030405060708ull);
    ASSERT_EQ(h.size(), 144u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data())), "dev1,ip:127.0.0.5");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data() + 64)), "AIN1");
    // The device text is 17 bytes long, so everything after it in its field must be zero.
    for (std::size_t i = 17; i < 64; ++i)
        EXPECT_EQ(h[i], 0) << i;
    for (std::size_t i = 64 + 4; i < 128; ++i)
        EXPECT_EQ(h[i], 0) << i;
    // 0x01E0 (480) stored low byte first.
    const std::uint8_t count_le[8] = {0xE0, 0x01, 0, 0, 0, 0, 0, 0};  // a period at 48 kHz
    EXPECT_EQ(std::memcmp(h.data() + 128, count_le, 8), 0);
    const std::uint8_t index_le[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(h.data() + 136, index_le, 8), 0);

    ChannelDataHeaderFields f;
    ASSERT_TRUE(ParseChannelDataHeader(h.data(), h.size(), f));
    EXPECT_EQ(f.device, "dev1,ip:127.0.0.5");
    EXPECT_EQ(f.channel, "AIN1");
    EXPECT_EQ(f.sample_count, ValuesPerCycle(48000));
    EXPECT_EQ(f.sampling_index, 0x0102030405060708ull);
    // One byte short of 144 is rejected.
    EXPECT_FALSE(ParseChannelDataHeader(h.data(), 143, f));
}

// Text longer than a field keeps its first 63 bytes and a terminating zero, in both fields.
TEST(Conversion, LongHeaderTextsAreCutTo63Bytes)
{
    const std::string long_name(100, 'x');
    const auto h = MakeChannelDataHeader(long_name, long_name, 1, 2);
    EXPECT_EQ(h[62], 'x');
    EXPECT_EQ(h[63], 0);
    EXPECT_EQ(h[64 + 62], 'x');
    EXPECT_EQ(h[64 + 63], 0);
    ChannelDataHeaderFields f;
    ASSERT_TRUE(ParseChannelDataHeader(h.data(), h.size(), f));
    EXPECT_EQ(f.device, std::string(63, 'x'));
    EXPECT_EQ(f.sample_count, 1u);
}

// A record's memory layout is three consecutive 8-byte fields, segment start, trigger and end,
// read back here as little-endian.
TEST(Conversion, TriggerInfoWireLayout)
{
    const TriggerInfo t{1, kNone, 0x0A0B};
    std::uint8_t bytes[24];
    std::memcpy(bytes, &t, sizeof t);
    EXPECT_EQ(LoadLe64(bytes), 1u);
    EXPECT_EQ(LoadLe64(bytes + 8), kNone);
    EXPECT_EQ(LoadLe64(bytes + 16), 0x0A0Bu);
}

// Output conversion computes v*d/m, truncates toward zero and clamps to the signed range of the
// width. Example: 1.0*32768 clamps to 32767, 0.99*128 = 126.72 truncates to 126, and 1.0*7/3 gives
// 2. 2^63 is not representable as int64 and clamps to the maximum.
TEST(SetDataConversion, ClampsAndTruncatesPerWidth)
{
    const struct {
        unsigned width;
        double m, d, v;
        std::int64_t raw;
    } cases[] = {
        {16, 1, 32768, 0.5, 16384},
        {16, 1, 32768, 1.0, 32767},
        {16, 1, 32768, -1.5, -32768},
        {16, 1, 32768, 0.00003, 0},
        {16, 1, 32768, -0.00003, 0},
        {16, 1, 32768, -1.0, -32768},
        {8, 1, 128, 0.99, 126},
        {8, 1, 128, 2.0, 127},
        {8, 1, 128, -2.0, -128},
        {32, 2, 1, 1e10, 2147483647},
        {32, 2, 1, -1e10, -2147483648LL},
        {32, 3, 7, 1.0, 2},
        {64, 1, 1, 1e300, std::numeric_limits<std::int64_t>::max()},
        {64, 1, 1, -1e300, std::numeric_limits<std::int64_t>::min()},
        {64, 1, 1, 0x1p63, std::numeric_limits<std::int64_t>::max()},
        {64, 1, 1, -0x1p63, std::numeric_limits<std::int64_t>::min()},
        {64, 1, 1, 0x1p62, std::int64_t{1} << 62},
        {64, 1, 1, -12345.9, -12345},
        {64, 1, 1, INFINITY, std::numeric_limits<std::int64_t>::max()},
        {16, 1, 32768, -INFINITY, -32768},
    };
    for (const auto& c : cases) {
        double v = c.v;
        std::uint8_t out[8] = {};
        std::int64_t got = 0;
        switch (c.width) {
        case 8:
            // The stride in bytes equals the element size, so the value is written packed.
            ConvertOutput<8>(&v, 1, c.m, c.d, out, 1);
            got = static_cast<std::int8_t>(out[0]);
            break;
        case 16: {
            ConvertOutput<16>(&v, 1, c.m, c.d, out, 2);
            std::int16_t s;
            std::memcpy(&s, out, 2);
            got = s;
            break;
        }
        case 32: {
            ConvertOutput<32>(&v, 1, c.m, c.d, out, 4);
            std::int32_t s;
            std::memcpy(&s, out, 4);
            got = s;
            break;
        }
        case 64:
            ConvertOutput<64>(&v, 1, c.m, c.d, out, 8);
            std::memcpy(&got, out, 8);
            break;
        }
        EXPECT_EQ(got, c.raw) << "W " << c.width << " v " << c.v;
    }
}

// Each NaN writes 0 and the call returns how many NaNs it saw.
TEST(SetDataConversion, NanBecomesZeroAndIsCounted)
{
    const double values[] = {0.5, NAN, -0.5, NAN};
    std::int16_t out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    // stride of two elements: the gaps stay untouched
    EXPECT_EQ(ConvertOutput<16>(values, 4, 1, 32768, reinterpret_cast<std::uint8_t*>(out), 4), 2u);
    EXPECT_EQ(out[0], 16384);
    EXPECT_EQ(out[1], 7);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[4], -16384);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[7], 7);
    std::int64_t big = 1;
    const double nan = NAN;
    EXPECT_EQ(ConvertOutput<64>(&nan, 1, 1, 1, reinterpret_cast<std::uint8_t*>(&big), 8), 1u);
    EXPECT_EQ(big, 0);
}

// A scale needs a finite, non-zero multiplier and divisor; negative ones are allowed.
TEST(Conversion, ScaleValidity)
{
    EXPECT_TRUE(ScaleIsValid(10, 8388608));
    EXPECT_TRUE(ScaleIsValid(-1, 0.5));
    EXPECT_FALSE(ScaleIsValid(1, 0));
    EXPECT_FALSE(ScaleIsValid(0, 1));
    EXPECT_FALSE(ScaleIsValid(NAN, 1));
    EXPECT_FALSE(ScaleIsValid(1, INFINITY));
}
