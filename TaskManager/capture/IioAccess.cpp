/*
 * Wraps iiopp lookups and attribute reads so that failures carry context. A missing device is
 * reported as an iiopp::error with ENODEV. The three typed reads share ReadNamed, which turns a
 * missing attribute, an unparsable value and a failed exchange into distinct errors prefixed by
 * the caller's subject. ReadScales builds on FindChannel and ReadChannelDouble to gather
 * per-channel scale pairs, logging and skipping channels that fail, while the scan helpers
 * classify channels and size their samples from the data format.
 */
#include "TaskManager/capture/IioAccess.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "common/attribute_names.h"
#include "common/coded_error.h"
#include "common/invoke_result.h"
#include "common/log.h"

namespace capture_iio {

iiopp::Device DeviceAt(const std::shared_ptr<iiopp::Context>& context, unsigned index)
{
    std::optional<iiopp::Device> dev;
    // A null context and an index with no device both end in the ENODEV throw.
    if (context) dev = context->device(index);
    if (!dev) throw iiopp::error(ENODEV, "iio_context_get_device");
    return *dev;
}

std::optional<iiopp::Channel> FindChannel(const iiopp::Device& device, const std::string& name, bool output)
{
    const unsigned n = device.channels_count();
    // Ids are matched across all channels before any name is tried. A channel whose id equals name
    // therefore wins over an earlier channel whose name equals it.
    for (unsigned i = 0; i < n; ++i) {
        auto chn = device.channel(i);
        if (chn && chn->is_output() == output && name == chn->id()) return chn;
    }
    for (unsigned i = 0; i < n; ++i) {
        auto chn = device.channel(i);
        // name() can be null for channels without a label, so it is checked before comparing.
        if (chn && chn->is_output() == output && chn->name() && name == chn->name()) return chn;
    }
    return std::nullopt;
}

namespace {

std::string Prefix(const std::string& subject)
{
    // An empty subject adds nothing; "dev" gives "dev, ", so messages read "dev, attribute ...".
    return subject.empty() ? std::string() : subject + ", ";
}

// The attribute's text as the device gives it, for an error message.
std::string RawText(const iiopp::IAttr& attr)
{
    // The buffer is zeroed and one byte is held back, so the text is terminated even when the read
    // fills the buffer. A failed read yields empty text instead of a second error thrown while
    // building the first.
    char buffer[1024] = {};
    try {
        attr.read(buffer, sizeof(buffer) - 1);
    } catch (const iiopp::error&) {
        return {};
    }
    return std::string(buffer, strnlen(buffer, sizeof(buffer)));
}

template <class Attr, class Read>
auto ReadNamed(const Attr& attr, const char* name, bool channel, const std::string& subject, Read read)
{
    // An empty attribute handle means the device does not list it; the coded error's text ends
    // with the standard message for that code.
    if (!attr) {
        const ErrorCode code = channel ? ErrorCode::NoSuchChannelAttribute : ErrorCode::NoSuchDeviceAttribute;
        throw coded_error(code, fmt::format("{}attribute \"{}\" is missing: {}", Prefix(subject), name,
                                            make_invoke_result(code).message));
    }
    try {
        return read(*attr);
    } catch (const iiopp::error& e) {
        // EINVAL from the typed read is taken as an unparsable value and reported with the raw
        // text. Every other error keeps its number but is renamed after the attribute and the C
        // call.
        if (e.code().value() == EINVAL)
            throw coded_error(ErrorCode::InvalidArgument, fmt::format("{}attribute \"{}\" = \"{}\", not a number",
                                                                      Prefix(subject), name, RawText(*attr)));
        throw iiopp::error(e.code().value(), fmt::format("{}attribute \"{}\", {}", Prefix(subject), name,
                                                         channel ? "iio_channel_attr_read" : "iio_device_attr_read"));
    }
}

}  // namespace

long long ReadDeviceLongLong(const iiopp::Device& device, const char* attr, const std::string& subject)
{
    return ReadNamed(device.attr(attr), attr, false, subject, [](const iiopp::IAttr& a) { return a.read_longlong(); });
}

double ReadDeviceDouble(const iiopp::Device& device, const char* attr, const std::string& subject)
{
    return ReadNamed(device.attr(attr), attr, false, subject, [](const iiopp::IAttr& a) { return a.read_double(); });
}

double ReadChannelDouble(const iiopp::Channel& channel, const char* attr, const std::string& subject)
{
    return ReadNamed(channel.attr(attr), attr, true, subject, [](const iiopp::IAttr& a) { return a.read_double(); });
}

bool IsScanChannel(const iiopp::Channel& channel)
{
    return channel.is_scan_element() && channel.index() >= 0;
}

bool IsEnabled(const iiopp::Channel& channel)
{
    return IsScanChannel(channel) && channel.is_enabled();
}

unsigned StorageBytes(const iiopp::Channel& channel)
{
    const iio_data_format& f = channel.data_format();
    // Callers treat 0 as unusable. Otherwise it is length in bits / 8 times repeat, with repeat 0
    // counted as 1: 16 bits, repeat 0 gives 2 bytes, repeat 4 gives 8.
    if (f.is_be) return 0;
    return f.length / 8 * (f.repeat ? f.repeat : 1);
}

ScaleMap ReadScales(const iiopp::Device& device, const std::vector<std::string>& channels, ChannelKind kind,
                    bool output, const char* function)
{
    ScaleMap scales;
    for (const auto& c : channels) {
        // Channels of another kind are skipped by name, before the device is searched.
        if (KindOfChannel(c) != kind) continue;
        try {
            auto chn = FindChannel(device, c, output);
            // An unknown channel becomes ENOENT so it takes the same logging path as a failed
            // read.
            if (!chn) throw iiopp::error(ENOENT, "iio_channel_attr_read_double");
            const double m = ReadChannelDouble(*chn, qm_attr::kScaleMultiplier);
            const double d = ReadChannelDouble(*chn, qm_attr::kScaleDivisor);
            scales[c] = {m, d};
        } catch (const iiopp::error& e) {
            LogError(fmt::format("{}, get scale value failed, channel<{}>, msg = {}", function, c, e.what()));
        } catch (const coded_error& e) {
            LogError(fmt::format("{}, get scale value failed, channel<{}>, msg = {}", function, c, e.what()));
        } catch (...) {
            LogError(fmt::format("{}, get scale value failed, channel<{}>, unknown error", function, c));
        }
    }
    return scales;
}

}  // namespace capture_iio
