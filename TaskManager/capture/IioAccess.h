// Lookups and typed reads that capture and output share, over iiopp.
// Failures throw iiopp::error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/channel_kind.h"
#include "iio/iiopp.h"

namespace capture_iio {

// Device at index of the context; ENODEV when there is none.
iiopp::Device DeviceAt(const std::shared_ptr<iiopp::Context>& context, unsigned index);

// Channel of the given direction whose id, or else whose name, equals name.
std::optional<iiopp::Channel> FindChannel(const iiopp::Device& device, const std::string& name, bool output);

// Typed reads whose failures name the attribute, each text beginning with
// subject (for instance "device<dev1,ip:10.0.0.2>, channel<AIN1>") when it is
// not empty: an attribute the device does not list is a coded_error
// NoSuchDeviceAttribute (NoSuchChannelAttribute for a channel), a value that
// is no number a coded_error InvalidArgument with the text read, and a failed
// exchange an iiopp::error with its error number.
long long ReadDeviceLongLong(const iiopp::Device& device, const char* attr, const std::string& subject = {});
double ReadDeviceDouble(const iiopp::Device& device, const char* attr, const std::string& subject = {});
double ReadChannelDouble(const iiopp::Channel& channel, const char* attr, const std::string& subject = {});

// Scan element with a non-negative index.
// (ScaleMultiplier, ScaleDivisor) of each listed channel of that kind; a
// channel whose scale cannot be read is left out with an error line naming
// `function`.
using ScaleMap = std::unordered_map<std::string, std::pair<double, double>>;
ScaleMap ReadScales(const iiopp::Device& device, const std::vector<std::string>& channels, ChannelKind kind,
                    bool output, const char* function);

bool IsScanChannel(const iiopp::Channel& channel);
// Scan element whose mask bit is set.
bool IsEnabled(const iiopp::Channel& channel);
// Bytes of one little-endian sample of the channel; 0 for big-endian storage.
unsigned StorageBytes(const iiopp::Channel& channel);

}  // namespace capture_iio
