// The device attributes that the daemon and the library read as numbers, and
// the values their uses accept. The attribute servers refuse to write any
// other value (TaskManager/device/NumericAttributes.h) and every use checks
// what it reads with the same function, so a value that one write lets
// through cannot stop a later start.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm_attr {

// Strict text forms, blanks (space, tab, CR, LF) around the text allowed: one
// finite decimal real number with an optional sign (no hexadecimal, no
// "inf" or "nan"), or decimal digits alone. Nothing when the text is not one.
std::optional<double> ParseReal(std::string_view text);
std::optional<std::uint64_t> ParseUnsigned(std::string_view text);

// "ScaleMultiplier", "ScaleDivisor" of an analog channel: the conversion
// multiplies by one and divides by the other, so each is finite and not 0
// (nor -0).
bool ScaleIsValid(double value);

// "Resolution" of the input part: 1 to 64 bits, the element width follows.
bool InputResolutionIsValid(long long bits);
// Bytes of the element a capture reads each input value as for a
// "Resolution" of bits: 1 (1 to 8 bits), 2 (to 16), 4 (to 32), 8 (to 64);
// 0 for a resolution that is not valid.
unsigned InputElementBytes(long long bits);
// A resolution that a capture can use for a channel stored in storage_bytes
// per sample: valid, and its element exactly as wide as the storage.
bool InputResolutionFitsStorage(long long bits, unsigned storage_bytes);
// "AoutResolution" of the output part: 0 to 64 bits.
bool OutputResolutionIsValid(long long bits);

// "BufferSize": bytes, above 0.
bool BufferSizeIsValid(long long bytes);
// "SamplingFrequency": finite and at least 0.
bool SamplingFrequencyIsValid(double hertz);
// "PretriggerSampleSize": fits 32 bits (the task server keeps the low 32
// bits of what it reads).
bool PretriggerIsValid(std::uint64_t samples);
// "Rsense" of a current channel: ohms, above 0.
bool ShuntIsValid(double ohms);

}  // namespace qm_attr
