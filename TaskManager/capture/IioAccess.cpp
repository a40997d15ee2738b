#include "TaskManager/capture/IioAccess.h"

#include <cerrno>

namespace capture_iio {

iiopp::Device DeviceAt(const std::shared_ptr<iiopp::Context>& context, unsigned index) {
    std::optional<iiopp::Device> dev;
    if (context) dev = context->device(index);
    if (!dev) throw iiopp::error(ENODEV, "iio_context_get_device");
    return *dev;
}

std::optional<iiopp::Channel> FindChannel(const iiopp::Device& device, const std::string& name, bool output) {
    const unsigned n = device.channels_count();
    for (unsigned i = 0; i < n; ++i) {
        auto chn = device.channel(i);
        if (chn && chn->is_output() == output && name == chn->id()) return chn;
    }
    for (unsigned i = 0; i < n; ++i) {
        auto chn = device.channel(i);
        if (chn && chn->is_output() == output && chn->name() && name == chn->name()) return chn;
    }
    return std::nullopt;
}

long long ReadDeviceLongLong(const iiopp::Device& device, const char* attr) {
    auto a = device.attr(attr);
    if (!a) throw iiopp::error(ENOENT, "iio_device_attr_read_longlong");
    return a->read_longlong();
}

double ReadDeviceDouble(const iiopp::Device& device, const char* attr) {
    auto a = device.attr(attr);
    if (!a) throw iiopp::error(ENOENT, "iio_device_attr_read_double");
    return a->read_double();
}

double ReadChannelDouble(const iiopp::Channel& channel, const char* attr) {
    auto a = channel.attr(attr);
    if (!a) throw iiopp::error(ENOENT, "iio_channel_attr_read_double");
    return a->read_double();
}

bool IsScanChannel(const iiopp::Channel& channel) { return channel.is_scan_element() && channel.index() >= 0; }

bool IsEnabled(const iiopp::Channel& channel) { return IsScanChannel(channel) && channel.is_enabled(); }

unsigned StorageBytes(const iiopp::Channel& channel) {
    const iio_data_format& f = channel.data_format();
    if (f.is_be) return 0;
    return f.length / 8 * (f.repeat ? f.repeat : 1);
}

}  // namespace capture_iio
