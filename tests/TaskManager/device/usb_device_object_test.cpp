// A device key of kind "usb" opens through the device object as an "ip" one
// does: the real libusb against a simulated device on the emulated bus.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TaskManager/device/QmDaqDevice.h"
#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/zmq_requestor.h"
#include "tests/fixtures/daemon_parts.h"
#include "tests/fixtures/event_capture.h"
#include "tools/simdev/simdev.h"
#include "tools/simdev/usb.h"
#include "tests/iio/usb_bed.h"

namespace {

using namespace std::chrono_literals;

TEST(UsbDeviceObject, UsbKeyOpensAndServesAttributes)
{
    // Without the umockdev preload the simulated bus is absent, so the test is skipped rather than
    // failed.
    if (!UsbBed::Available()) GTEST_SKIP() << "umockdev's preload is not active: run the test under umockdev-wrapper";
    qm_test::DaemonParts parts;
    qm_test::EventCapture events;
    simdev::SimDevice sim;
    simdev::UsbDevice usb(sim);
    UsbBed bed;
    // The bus 3 and address 7 given here must match the "3.7" in the device key below.
    ASSERT_TRUE(bed.Add(usb, 3, 7));
    const auto& config = sim.config();
    // The name registered for this model and machine id is the one the config endpoint is
    // formatted with below.
    parts.names.RegisterDevice(config.model, config.machine_id);
    std::string name;
    ASSERT_TRUE(parts.names.GetDeviceName(config.model, config.machine_id, name));

    auto device = std::make_unique<QmDaqDevice>(config.model + "," + config.machine_id + ",usb,3.7.0", parts.devices());
    device->Open();
    EXPECT_EQ(device->Uri(), "usb:3.7.0");
    std::string add;
    // Each wait lasts up to 3 s, and the loop ends at the first empty result, so a missing
    // "DeviceAdd" leaves add empty and fails the next assertion.
    for (auto e = events.Next(3s); e; e = events.Next(3s)) {
        if (qm_test::EventType(*e) == "DeviceAdd") {
            add = *e;
            break;
        }
    }
    ASSERT_FALSE(add.empty());
    EXPECT_EQ(qm_test::EventData(add).get<std::string>("device_uri"), "usb:3.7.0");

    // The request goes to the device's inproc config endpoint under the registered name, with a
    // time-out of 5000.
    const auto reply = ZmqRequestor(FormatEndpoint(DeviceConfigInprocEndpoint, name), "test",
                                    qm_test::TestContexts().device_requests, 5000)
                           .DoRequestAndGetReplyMsg("QmDaqGetDeviceAttribute,SamplingFrequency");
    EXPECT_EQ(reply.message, "48000.000000");
    // The device closes here, while the bed and simulated device it talks to still exist.
    device.reset();
}

}  // namespace
