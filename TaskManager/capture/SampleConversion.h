// Conversion kernels of the capture: raw device elements of one channel to
// doubles. Each kernel is fixed per width W (8, 16, 32, 64 bits) and per
// channel kind, so the inner loops carry no per-element branching on type
// or kind. Elements are little-endian, read with a fixed byte stride.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QM_CONVERSION_X86 1
#endif

#include "TaskManager/capture/ChannelDataMessage.h"
#include "common/attribute_rules.h"

namespace qm_capture {

static_assert(std::endian::native == std::endian::little, "elements and records are read and written in host order");

template <unsigned W>
struct Element;
template <>
struct Element<8> {
    using U = std::uint8_t;
    using S = std::int8_t;
};
template <>
struct Element<16> {
    using U = std::uint16_t;
    using S = std::int16_t;
};
template <>
struct Element<32> {
    using U = std::uint32_t;
    using S = std::int32_t;
};
template <>
struct Element<64> {
    using U = std::uint64_t;
    using S = std::int64_t;
};

// Element width in bits for a resolution: 1-8 -> 8, 9-16 -> 16, 17-32 -> 32,
// 33-64 -> 64. 0 (no significant bit) and anything above 64 give 0.
constexpr unsigned ElementWidthForResolution(std::uint32_t resolution)
{
    if (resolution == 0) return 0;
    if (resolution <= 8) return 8;
    if (resolution <= 16) return 16;
    if (resolution <= 32) return 32;
    if (resolution <= 64) return 64;
    return 0;
}

template <unsigned W>
inline typename Element<W>::U LoadElement(const std::uint8_t* p)
{
    typename Element<W>::U v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Unsigned element to the nearest double. For 64 bits the two exact halves
// are added with one rounding, which avoids the slow branchy conversion.
template <typename U>
inline double UnsignedToDouble(U v)
{
    if constexpr (sizeof(U) == 8)
        return static_cast<double>(static_cast<std::uint32_t>(v >> 32)) * 0x1p32 +
               static_cast<double>(static_cast<std::uint32_t>(v));
    else
        return static_cast<double>(v);
}

// A scale pair is usable when both values are (the rule of the attribute
// write check too).
inline bool ScaleIsValid(double multiplier, double divisor)
{
    return qm_attr::ScaleIsValid(multiplier) && qm_attr::ScaleIsValid(divisor);
}

// Analog input parameters for one channel, fixed per capture.
template <unsigned W>
struct AinParams {
    using U = typename Element<W>::U;
    U mask = 0;
    U sign = 0;
    double multiplier = 1.0;
    double divisor = 1.0;
    // Set when the divisor is a power of two: x / d then equals x * (1 / d)
    // bit for bit, and the multiplication is much cheaper.
    bool use_reciprocal = false;
    double reciprocal = 1.0;
    // Set when besides x * multiplier is exact for every element and the
    // scaling by 1 / d cannot leave the normal range: one multiplication by
    // multiplier / d then gives the same bits.
    bool use_factor = false;
    double factor = 1.0;
    // Any other divisor whose operands lie where the corrected reciprocal is
    // proven to round like the division: with a hardware fused multiply-add,
    // q = x * r, e = fma(-q, d, x), q' = fma(e, r, q) (r = 1 / d rounded)
    // gives the quotient's bits without a division per value.
    // The operands of that division with the signs of both flipped when the
    // multiplier is negative (the same quotient): a zero quotient then keeps
    // its sign through the correction.
    bool use_fma_division = false;
    double fma_multiplier = 1.0;
    double fma_divisor = 1.0;
    double inverse = 1.0;
};

// Significant bits of a finite double (0 for zero).
inline int SignificantBits(double v)
{
    if (v == 0.0 || !std::isfinite(v)) return 0;
    int e = 0;
    const double f = std::fabs(std::frexp(v, &e));
    auto m = static_cast<std::uint64_t>(std::ldexp(f, 53));
    int bits = 53;
    while ((m & 1u) == 0) {
        m >>= 1;
        --bits;
    }
    return bits;
}

// The corrected reciprocal rounds like the division when the remainder
// x - q * d is exact and nothing under- or overflows: both the products x and
// the divisor within these powers of two, far inside the normal range.
inline constexpr int kFmaDivisionExponent = 400;

inline bool FmaDivisionFits(unsigned bits, double multiplier, double divisor)
{
    const double low = std::ldexp(1.0, -kFmaDivisionExponent);
    const double high = std::ldexp(1.0, kFmaDivisionExponent);
    const double m = std::fabs(multiplier);
    const double d = std::fabs(divisor);
    // |x| lies in [|m|, 2^bits * |m|] (or is 0) for integer elements.
    return std::isfinite(m) && std::isfinite(d) && m >= low && std::ldexp(m, static_cast<int>(bits)) <= high &&
           d >= low && d <= high;
}

// bits is 1..W (the capture refuses other resolutions; anything else is
// taken as W so that no shift goes out of range).
template <unsigned W>
AinParams<W> MakeAinParams(unsigned bits, double multiplier, double divisor)
{
    using U = typename Element<W>::U;
    if (bits == 0 || bits > W) bits = W;
    AinParams<W> p;
    p.mask = bits >= W ? static_cast<U>(~U{0}) : static_cast<U>((U{1} << bits) - 1u);
    p.sign = static_cast<U>(U{1} << (bits - 1));
    p.multiplier = multiplier;
    p.divisor = divisor;
    int exp = 0;
    const double frac = std::frexp(divisor, &exp);
    if (std::isfinite(divisor) && (frac == 0.5 || frac == -0.5)) {
        const double r = std::ldexp(frac < 0 ? -1.0 : 1.0, 1 - exp);
        // 1/d must be a normal number for the product to round like the quotient.
        if (std::isnormal(r)) {
            p.use_reciprocal = true;
            p.reciprocal = r;
            // |element| < 2^bits with at most `bits` significant bits.
            const double smallest = std::fabs(multiplier) * std::fabs(r);
            const double largest = std::ldexp(std::fabs(multiplier), static_cast<int>(bits)) * std::fabs(r);
            if (std::isfinite(multiplier) && multiplier != 0.0 &&
                SignificantBits(multiplier) + static_cast<int>(bits) <= 53 && std::isnormal(smallest) &&
                std::isfinite(largest)) {
                p.use_factor = true;
                p.factor = multiplier * r;
            }
        }
    }
    if (!p.use_reciprocal && FmaDivisionFits(bits, multiplier, divisor)) {
        p.use_fma_division = true;
        p.fma_multiplier = std::signbit(multiplier) ? -multiplier : multiplier;
        p.fma_divisor = std::signbit(multiplier) ? -divisor : divisor;
        p.inverse = 1.0 / p.fma_divisor;
    }
    return p;
}

namespace detail {

// Stride is a template constant for the packed case (one channel alone) so
// that the compiler vectorises it; 0 means a run-time stride.
enum class Scaling { Divide, Reciprocal, Factor, FmaDivide };

template <unsigned W, Scaling How, std::size_t FixedStride>
[[gnu::always_inline]] inline void ConvertAinBody(const std::uint8_t* data, std::size_t stride, std::uint64_t count,
                                                  const AinParams<W>& p, double* __restrict out)
{
    using U = typename Element<W>::U;
    using S = typename Element<W>::S;
    const U mask = p.mask;
    const U sign = p.sign;
    const double m = p.multiplier;
    const double d = p.divisor;
    const double r = p.reciprocal;
    const double f = p.factor;
    const std::size_t st = FixedStride ? FixedStride : stride;
    for (std::uint64_t j = 0; j < count; ++j) {
        const U v = static_cast<U>(LoadElement<W>(data + j * st) & mask);
        // Sign extension from bit bits-1 in W-bit arithmetic.
        const S s = static_cast<S>(static_cast<U>(static_cast<U>(v ^ sign) - sign));
        if constexpr (How == Scaling::FmaDivide) {
            // Only built for CPUs with the fused multiply-add. With a positive
            // multiplier x is never -0, so that e = 0 leaves q as it is, the
            // sign of a zero included.
            const double x = static_cast<double>(s) * p.fma_multiplier;
            const double q = x * p.inverse;
            const double e = __builtin_fma(-q, p.fma_divisor, x);
            out[j] = __builtin_fma(e, p.inverse, q);
        } else if constexpr (How == Scaling::Factor)
            out[j] = static_cast<double>(s) * f;
        else if constexpr (How == Scaling::Reciprocal)
            out[j] = static_cast<double>(s) * m * r;
        else
            out[j] = static_cast<double>(s) * m / d;
    }
}

template <unsigned W, std::size_t FixedStride>
[[gnu::always_inline]] inline void ConvertRawBody(const std::uint8_t* data, std::size_t stride, std::uint64_t count,
                                                  double* __restrict out)
{
    const std::size_t st = FixedStride ? FixedStride : stride;
    for (std::uint64_t j = 0; j < count; ++j)
        out[j] = UnsignedToDouble(LoadElement<W>(data + j * st));
}

template <unsigned W, Scaling How, std::size_t FixedStride>
void ConvertAinLoop(const std::uint8_t* data, std::size_t stride, std::uint64_t count, const AinParams<W>& p,
                    double* __restrict out)
{
    ConvertAinBody<W, How, FixedStride>(data, stride, count, p, out);
}

template <unsigned W, std::size_t FixedStride>
void ConvertRawLoop(const std::uint8_t* data, std::size_t stride, std::uint64_t count, double* __restrict out)
{
    ConvertRawBody<W, FixedStride>(data, stride, count, out);
}

#if defined(QM_CONVERSION_X86)
// Packed 32-bit elements: the same loops built for AVX2 as well (twice the
// vector width, same operations and rounding), taken when the CPU has it.
inline bool HasAvx2()
{
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}

template <Scaling How>
[[gnu::target("avx2")]] void ConvertAinLoopAvx2(const std::uint8_t* data, std::uint64_t count, const AinParams<32>& p,
                                                double* __restrict out)
{
    ConvertAinBody<32, How, 4>(data, 4, count, p, out);
}

inline bool HasFma()
{
    static const bool yes = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
    return yes;
}

// The division by any divisor through the corrected reciprocal.
template <unsigned W, std::size_t FixedStride>
[[gnu::target("avx2,fma")]] void ConvertAinLoopFma(const std::uint8_t* data, std::size_t stride, std::uint64_t count,
                                                   const AinParams<W>& p, double* __restrict out)
{
    ConvertAinBody<W, Scaling::FmaDivide, FixedStride>(data, stride, count, p, out);
}

// Packed elements with 512-bit vectors, where the CPU has them: twice the
// values per instruction of the loop above.
inline bool HasAvx512Fma()
{
    static const bool yes = HasFma() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                            __builtin_cpu_supports("avx512vl");
    return yes;
}

template <unsigned W>
[[gnu::target("avx512f,avx512dq,avx512vl,avx2,fma,prefer-vector-width=512")]] void ConvertAinPackedFma512(
    const std::uint8_t* data, std::uint64_t count, const AinParams<W>& p, double* __restrict out)
{
    ConvertAinBody<W, Scaling::FmaDivide, W / 8>(data, W / 8, count, p, out);
}

[[gnu::target("avx2")]] inline void ConvertRawLoopAvx2(const std::uint8_t* data, std::uint64_t count,
                                                       double* __restrict out)
{
    ConvertRawBody<32, 4>(data, 4, count, out);
}

// Strided 32-bit elements, four at a time: four loads joined in one register,
// masked and sign-extended as a vector, and cvtdq2pd turning each pair into
// two doubles; the scaling is the same operations as the scalar loop.
inline __m128i Load4x32(const std::uint8_t* p, std::size_t st)
{
    const __m128i a = _mm_cvtsi32_si128(static_cast<int>(LoadElement<32>(p)));
    const __m128i b = _mm_cvtsi32_si128(static_cast<int>(LoadElement<32>(p + st)));
    const __m128i c = _mm_cvtsi32_si128(static_cast<int>(LoadElement<32>(p + 2 * st)));
    const __m128i d = _mm_cvtsi32_si128(static_cast<int>(LoadElement<32>(p + 3 * st)));
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(a, b), _mm_unpacklo_epi32(c, d));
}

// Four elements at stride 8: one vector load for the first two, element
// loads for the last two (the bytes after the last may lie past the chunk),
// and a pick of every other element.
inline __m128i Load4x32Pairs(const std::uint8_t* p)
{
    const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(p));
    const __m128 b = _mm_castsi128_ps(
        _mm_set_epi32(0, static_cast<int>(LoadElement<32>(p + 24)), 0, static_cast<int>(LoadElement<32>(p + 16))));
    return _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
}

template <typename Prepare, typename Scale>
inline std::uint64_t ConvertStrided32(const std::uint8_t* data, std::size_t st, std::uint64_t count,
                                      double* __restrict out, Prepare prepare, Scale scale)
{
    std::uint64_t j = 0;
    for (; j + 4 <= count; j += 4) {
        const __m128i x = prepare(Load4x32(data + j * st, st));
        _mm_storeu_pd(out + j, scale(_mm_cvtepi32_pd(x)));
        _mm_storeu_pd(out + j + 2, scale(_mm_cvtepi32_pd(_mm_shuffle_epi32(x, 0xEE))));
    }
    return j;
}

template <Scaling How>
void ConvertAinStrided32(const std::uint8_t* data, std::size_t st, std::uint64_t count, const AinParams<32>& p,
                         double* __restrict out)
{
    const __m128i mask = _mm_set1_epi32(static_cast<int>(p.mask));
    const __m128i sign = _mm_set1_epi32(static_cast<int>(p.sign));
    const auto prepare = [mask, sign](__m128i v) {
        return _mm_sub_epi32(_mm_xor_si128(_mm_and_si128(v, mask), sign), sign);
    };
    const __m128d m = _mm_set1_pd(p.multiplier), d = _mm_set1_pd(p.divisor), r = _mm_set1_pd(p.reciprocal),
                  f = _mm_set1_pd(p.factor);
    std::uint64_t j = 0;
    if constexpr (How == Scaling::Factor)
        j = ConvertStrided32(data, st, count, out, prepare, [f](__m128d x) { return _mm_mul_pd(x, f); });
    else if constexpr (How == Scaling::Reciprocal)
        j = ConvertStrided32(data, st, count, out, prepare,
                             [m, r](__m128d x) { return _mm_mul_pd(_mm_mul_pd(x, m), r); });
    else
        j = ConvertStrided32(data, st, count, out, prepare,
                             [m, d](__m128d x) { return _mm_div_pd(_mm_mul_pd(x, m), d); });
    ConvertAinBody<32, How, 0>(data + j * st, st, count - j, p, out + j);
}

// Unsigned: flip the top bit, convert as signed, add 2^31 back (all exact).
inline void ConvertRawStrided32(const std::uint8_t* data, std::size_t st, std::uint64_t count, double* __restrict out)
{
    const __m128i top = _mm_set1_epi32(static_cast<int>(0x80000000u));
    const __m128d bias = _mm_set1_pd(0x1p31);
    const std::uint64_t j = ConvertStrided32(
        data, st, count, out, [top](__m128i v) { return _mm_xor_si128(v, top); },
        [bias](__m128d x) { return _mm_add_pd(x, bias); });
    ConvertRawBody<32, 0>(data + j * st, st, count - j, out + j);
}

// Strided 32-bit elements, eight at a time with AVX2: two groups of four
// loads joined in one register (a gather is slower), the same masking and
// scaling as the scalar loop. Two channels side by side (stride 8: a
// one-channel task's AIN and "DIN1") take two vector loads and a pick of
// every other element; the second load leaves out its last element, which
// may lie past the chunk.
[[gnu::target("avx2")]] inline __m256i Load8x32(const std::uint8_t* p, std::size_t st)
{
    if (st == 8) {
        const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i b = _mm256_maskload_epi32(reinterpret_cast<const int*>(p + 32),
                                                _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0));
        return _mm256_blend_epi32(_mm256_permutevar8x32_epi32(a, even), _mm256_permutevar8x32_epi32(b, even), 0xF0);
    }
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Load4x32(p, st)), Load4x32(p + 4 * st, st), 1);
}

template <Scaling How>
[[gnu::target("avx2")]] void ConvertAinStrided32Avx2(const std::uint8_t* data, std::size_t st, std::uint64_t count,
                                                     const AinParams<32>& p, double* __restrict out)
{
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(p.mask));
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(p.sign));
    const __m256d m = _mm256_set1_pd(p.multiplier), d = _mm256_set1_pd(p.divisor), r = _mm256_set1_pd(p.reciprocal),
                  f = _mm256_set1_pd(p.factor);
    std::uint64_t j = 0;
    for (; j + 8 <= count; j += 8) {
        __m256i v = Load8x32(data + j * st, st);
        v = _mm256_sub_epi32(_mm256_xor_si256(_mm256_and_si256(v, mask), sign), sign);
        __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
        __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
        if constexpr (How == Scaling::Factor) {
            lo = _mm256_mul_pd(lo, f);
            hi = _mm256_mul_pd(hi, f);
        } else if constexpr (How == Scaling::Reciprocal) {
            lo = _mm256_mul_pd(_mm256_mul_pd(lo, m), r);
            hi = _mm256_mul_pd(_mm256_mul_pd(hi, m), r);
        } else {
            lo = _mm256_div_pd(_mm256_mul_pd(lo, m), d);
            hi = _mm256_div_pd(_mm256_mul_pd(hi, m), d);
        }
        _mm256_storeu_pd(out + j, lo);
        _mm256_storeu_pd(out + j + 4, hi);
    }
    ConvertAinBody<32, How, 0>(data + j * st, st, count - j, p, out + j);
}

[[gnu::target("avx2,fma")]] inline void ConvertAinStrided32Fma(const std::uint8_t* data, std::size_t st,
                                                               std::uint64_t count, const AinParams<32>& p,
                                                               double* __restrict out)
{
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(p.mask));
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(p.sign));
    const __m256d m = _mm256_set1_pd(p.fma_multiplier), d = _mm256_set1_pd(p.fma_divisor),
                  r = _mm256_set1_pd(p.inverse);
    std::uint64_t j = 0;
    for (; j + 8 <= count; j += 8) {
        __m256i v = Load8x32(data + j * st, st);
        v = _mm256_sub_epi32(_mm256_xor_si256(_mm256_and_si256(v, mask), sign), sign);
        const __m256d xl = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), m);
        const __m256d xh = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), m);
        const __m256d ql = _mm256_mul_pd(xl, r);
        const __m256d qh = _mm256_mul_pd(xh, r);
        _mm256_storeu_pd(out + j, _mm256_fmadd_pd(_mm256_fnmadd_pd(ql, d, xl), r, ql));
        _mm256_storeu_pd(out + j + 4, _mm256_fmadd_pd(_mm256_fnmadd_pd(qh, d, xh), r, qh));
    }
    ConvertAinBody<32, Scaling::FmaDivide, 0>(data + j * st, st, count - j, p, out + j);
}

// Unsigned as in ConvertRawStrided32.
[[gnu::target("avx2")]] inline void ConvertRawStrided32Avx2(const std::uint8_t* data, std::size_t st,
                                                            std::uint64_t count, double* __restrict out)
{
    const __m256i top = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256d bias = _mm256_set1_pd(0x1p31);
    std::uint64_t j = 0;
    for (; j + 8 <= count; j += 8) {
        const __m256i v = _mm256_xor_si256(Load8x32(data + j * st, st), top);
        _mm256_storeu_pd(out + j, _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), bias));
        _mm256_storeu_pd(out + j + 4, _mm256_add_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), bias));
    }
    ConvertRawBody<32, 0>(data + j * st, st, count - j, out + j);
}
#endif

template <unsigned W, Scaling How, std::size_t FixedStride>
void ConvertAinPick(const std::uint8_t* data, std::size_t stride, std::uint64_t count, const AinParams<W>& p,
                    double* out)
{
#if defined(QM_CONVERSION_X86)
    if constexpr (W == 32 && FixedStride == 4) {
        if (HasAvx2()) return ConvertAinLoopAvx2<How>(data, count, p, out);
    } else if constexpr (W == 32) {
        if (HasAvx2()) return ConvertAinStrided32Avx2<How>(data, stride, count, p, out);
        return ConvertAinStrided32<How>(data, stride, count, p, out);
    }
#endif
    ConvertAinLoop<W, How, FixedStride>(data, stride, count, p, out);
}

template <unsigned W, std::size_t FixedStride>
void ConvertRawPick(const std::uint8_t* data, std::size_t stride, std::uint64_t count, double* out)
{
#if defined(QM_CONVERSION_X86)
    if constexpr (W == 32 && FixedStride == 4) {
        if (HasAvx2()) return ConvertRawLoopAvx2(data, count, out);
    } else if constexpr (W == 32) {
        if (HasAvx2()) return ConvertRawStrided32Avx2(data, stride, count, out);
        return ConvertRawStrided32(data, stride, count, out);
    }
#endif
    ConvertRawLoop<W, FixedStride>(data, stride, count, out);
}

template <unsigned W, std::size_t FixedStride>
void ConvertAinScaled(const std::uint8_t* data, std::size_t stride, std::uint64_t count, const AinParams<W>& p,
                      double* out)
{
    if (p.use_factor)
        ConvertAinPick<W, Scaling::Factor, FixedStride>(data, stride, count, p, out);
    else if (p.use_reciprocal)
        ConvertAinPick<W, Scaling::Reciprocal, FixedStride>(data, stride, count, p, out);
#if defined(QM_CONVERSION_X86)
    else if (p.use_fma_division && FixedStride == W / 8 && HasAvx512Fma())
        ConvertAinPackedFma512<W>(data, count, p, out);
    else if (W == 32 && FixedStride == 0 && p.use_fma_division && HasFma()) {
        if constexpr (W == 32) ConvertAinStrided32Fma(data, stride, count, p, out);
    } else if (p.use_fma_division && HasFma())
        ConvertAinLoopFma<W, FixedStride>(data, stride, count, p, out);
#endif
    else
        ConvertAinPick<W, Scaling::Divide, FixedStride>(data, stride, count, p, out);
}

}  // namespace detail

// value j = double(signed(element j & mask, sign-extended)) * multiplier /
// divisor, the multiplication first. stride is the distance between two
// elements in bytes.
template <unsigned W>
void ConvertAin(const std::uint8_t* data, std::size_t stride, std::uint64_t count, const AinParams<W>& p, double* out)
{
    if (stride == W / 8)
        detail::ConvertAinScaled<W, W / 8>(data, stride, count, p, out);
    else
        detail::ConvertAinScaled<W, 0>(data, stride, count, p, out);
}

// value j = element j as an unsigned W-bit number (64-bit: nearest double).
template <unsigned W>
void ConvertRaw(const std::uint8_t* data, std::size_t stride, std::uint64_t count, double* out)
{
    if (stride == W / 8)
        detail::ConvertRawPick<W, W / 8>(data, stride, count, out);
    else
        detail::ConvertRawPick<W, 0>(data, stride, count, out);
}

// Where the scan of a trigger channel stands between two pieces of one
// block: the position of the next element, the level of the last one, and
// the open segment (its start and its rising edge). The level also carries
// from one block to the next (NextDin1Block); while it is not known (before
// the first element of a stream) the first element is no edge.
struct Din1Scan {
    std::uint64_t position = 0;
    std::uint64_t level = 0;
    std::uint64_t start = 0;
    std::uint64_t trigger = kNoTrigger;
    bool level_known = true;
};

// The scan of a stream's first block: the element before it is not known.
inline Din1Scan FirstDin1Block()
{
    Din1Scan scan;
    scan.level_known = false;
    return scan;
}

// The scan of the block after the one scan ended: positions count from the
// new block's start, the level is the last element's.
inline Din1Scan NextDin1Block(const Din1Scan& scan)
{
    Din1Scan next;
    next.level = scan.level;
    next.level_known = scan.level_known;
    return next;
}

namespace detail {

template <unsigned W, std::size_t FixedStride>
void ConvertDin1Loop(const std::uint8_t* data, std::size_t stride, std::uint64_t count, double* __restrict out,
                     std::vector<TriggerInfo>& records, Din1Scan& scan)
{
    using U = typename Element<W>::U;
    const std::size_t st = FixedStride ? FixedStride : stride;
    ConvertRawPick<W, FixedStride>(data, stride, count, out);
    const std::uint64_t base = scan.position;
    std::uint64_t level = scan.level;
    if (!scan.level_known && count > 0) {
        // Nothing before the first element: it keeps its own level.
        level = static_cast<std::uint64_t>(static_cast<U>(LoadElement<W>(data) >> (W - 1)));
    }
    std::uint64_t start = scan.start;
    std::uint64_t trigger = scan.trigger;
    for (std::uint64_t j0 = 0; j0 < count; j0 += 64) {
        const unsigned len = count - j0 < 64 ? static_cast<unsigned>(count - j0) : 64u;
        // Edge bits of up to 64 elements, element k in bit k.
        std::uint64_t tops = 0;
        unsigned k0 = 0;
#if defined(QM_CONVERSION_X86)
        // Top bits of four 32-bit elements at once.
        if constexpr (W == 32) {
            for (; k0 + 4 <= len; k0 += 4) {
                const std::uint8_t* p = data + (j0 + k0) * st;
                const __m128i x = FixedStride == 4 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                                  : st == 8        ? Load4x32Pairs(p)
                                                   : Load4x32(p, st);
                tops |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(x))) << k0;
            }
        }
#endif
        for (unsigned k = k0; k < len; ++k)
            tops |= static_cast<std::uint64_t>(static_cast<U>(LoadElement<W>(data + (j0 + k) * st) >> (W - 1))) << k;
        const std::uint64_t valid = len == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1;
        // The level of the element before decides the first element's edge,
        // also across pieces.
        std::uint64_t changes = (tops ^ ((tops << 1) | level)) & valid;
        while (changes) {
            const unsigned k = static_cast<unsigned>(std::countr_zero(changes));
            const std::uint64_t j = base + j0 + k;
            if ((tops >> k) & 1u) {
                trigger = j;
            } else {
                records.push_back(TriggerInfo{start, trigger, j});
                start = j;
            }
            changes &= changes - 1;
        }
        level = (tops >> (len - 1)) & 1u;
    }
    scan.position = base + count;
    scan.level = level;
    scan.start = start;
    scan.trigger = trigger;
    scan.level_known = scan.level_known || count > 0;
}

}  // namespace detail

// The next count elements of a trigger channel's block, converted as
// ConvertDin1 does, where the block is converted in pieces: values go to out
// (the piece's own), positions in the records count from the block's start,
// and scan carries the level and the open segment to the next piece. An edge
// between two pieces is found once, in the piece of its element.
// Throws std::bad_alloc when a record finds no room.
template <unsigned W>
void ConvertDin1Piece(const std::uint8_t* data, std::size_t stride, std::uint64_t count, double* out,
                      std::vector<TriggerInfo>& records, Din1Scan& scan)
{
    if (stride == W / 8)
        detail::ConvertDin1Loop<W, W / 8>(data, stride, count, out, records, scan);
    else
        detail::ConvertDin1Loop<W, 0>(data, stride, count, out, records, scan);
}

// After the last piece: the segment still open ends at the block's end.
inline void EndDin1(std::vector<TriggerInfo>& records, const Din1Scan& scan)
{
    records.push_back(TriggerInfo{scan.start, scan.level ? scan.trigger : kNoTrigger, scan.position});
}

// The trigger channel: raw values, and the block cut into segments at the
// falling edges of the top bit, each carrying the rising edge inside it as its
// trigger (kNoTrigger for a segment that has none, such as one that goes on
// from the block before). carry holds the level of the element before the
// block (FirstDin1Block() for a stream's first block: its first element is
// no edge) and is left at the block's last element. records is cleared first
// and always gets at least one record.
template <unsigned W>
void ConvertDin1(const std::uint8_t* data, std::size_t stride, std::uint64_t count, double* out,
                 std::vector<TriggerInfo>& records, Din1Scan& carry)
{
    records.clear();
    Din1Scan scan = NextDin1Block(carry);
    ConvertDin1Piece<W>(data, stride, count, out, records, scan);
    EndDin1(records, scan);
    carry = scan;
}

// One block on its own, the element before it taken as low.
template <unsigned W>
void ConvertDin1(const std::uint8_t* data, std::size_t stride, std::uint64_t count, double* out,
                 std::vector<TriggerInfo>& records)
{
    Din1Scan low;
    ConvertDin1<W>(data, stride, count, out, records, low);
}

}  // namespace qm_capture
