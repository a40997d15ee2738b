// A simulated device on an ephemeral loopback port and an IIO context on it.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "iio/iiopp.h"
#include "tools/simdev/simdev.h"

struct SimFixture {
    explicit SimFixture(simdev::SimDeviceConfig config) : dev(std::move(config))
    {
        // Port 0 lets the device pick an ephemeral port; Start returns the bound port, and a
        // negative result is thrown as an error.
        const int port = dev.Start("127.0.0.1", 0);
        if (port < 0) throw std::runtime_error(fmt::format("simulated device did not start: {}", port));
        uri = fmt::format("ip:127.0.0.1:{}", port);
        context = iiopp::create_context_from_uri(uri);
        // Names are matched by substring, so if several devices match, the last one wins; with no
        // match the index stays 0 and the name empty.
        for (unsigned i = 0; i < context->devices_count(); ++i) {
            const char* name = context->device(i)->name();
            if (!name) continue;
            if (std::strstr(name, "_adc")) {
                adc_index = i;
                adc_name = name;
            } else if (std::strstr(name, "_dac")) {
                dac_index = i;
                dac_name = name;
            }
        }
    }

    simdev::SimDevice dev;
    std::string uri;
    // Declared after dev, so the context is destroyed before the device it connects to.
    std::shared_ptr<iiopp::Context> context;
    unsigned adc_index = 0;
    unsigned dac_index = 0;
    std::string adc_name;
    std::string dac_name;
};
