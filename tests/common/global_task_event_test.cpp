#include <gtest/gtest.h>

#include <zmq.hpp>

#include <stdexcept>
#include <string>

#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/global_task_event.h"
#include "test_util.h"

TEST(GlobalTaskEvent, FourKindsByteForByte)
{
    const struct {
        std::string text, expected;
    } cases[] = {
        {MakeTaskPidTerminateEvent(4242),
         "{\n    \"event_type\": \"TaskPidTerminate\",\n    \"event_data\": {\n        \"pid\": \"4242\"\n    }\n}\n"},
        {MakeDeviceRemoveEvent("dev1", "ip:127.0.0.2"),
         "{\n    \"event_type\": \"DeviceRemove\",\n    \"event_data\": {\n        \"device_name\": \"dev1\",\n"
         "        \"device_uri\": \"ip:127.0.0.2\"\n    }\n}\n"},
        {MakeDeviceChannelEvent("dev1", "usb:1.2.3", "AIN1,AIN2"),
         "{\n    \"event_type\": \"DeviceChannel\",\n    \"event_data\": {\n        \"device_name\": \"dev1\",\n"
         "        \"device_uri\": \"usb:1.2.3\",\n        \"device_available_channels\": \"AIN1,AIN2\"\n    }\n}\n"},
        {MakeDeviceAddEvent("dev1", "ip:127.0.0.2", "qm1234", "00112233445566778899aabbccddeeff",
                            AdcEventInfo{"AIN1,DIN1", 1, 18446744073709551615ull}, DacEventInfo{"AOUT1"}),
         "{\n    \"event_type\": \"DeviceAdd\",\n    \"event_data\": {\n        \"device_name\": \"dev1\",\n"
         "        \"device_uri\": \"ip:127.0.0.2\",\n        \"device_model\": \"qm1234\",\n"
         "        \"device_id\": \"00112233445566778899aabbccddeeff\",\n        \"adc_info\": {\n"
         "            \"device_hardware_channels\": \"AIN1,DIN1\",\n            \"sampling_size_min\": \"1\",\n"
         "            \"sampling_size_max\": \"18446744073709551615\"\n        },\n        \"dac_info\": {\n"
         "            \"device_hardware_channels\": \"AOUT1\"\n        }\n    }\n}\n"},
        {MakeDeviceAddEvent("out", "ip:127.0.0.3", "qm1", "id", std::nullopt, DacEventInfo{"AOUT1,AOUT2"}),
         "{\n    \"event_type\": \"DeviceAdd\",\n    \"event_data\": {\n        \"device_name\": \"out\",\n"
         "        \"device_uri\": \"ip:127.0.0.3\",\n        \"device_model\": \"qm1\",\n        \"device_id\": "
         "\"id\",\n"
         "        \"adc_info\": \"\",\n        \"dac_info\": {\n            \"device_hardware_channels\": "
         "\"AOUT1,AOUT2\"\n"
         "        }\n    }\n}\n"},
        {MakeDeviceAddEvent("none", "ip:127.0.0.4", "qm1", "id", std::nullopt, std::nullopt),
         "{\n    \"event_type\": \"DeviceAdd\",\n    \"event_data\": {\n        \"device_name\": \"none\",\n"
         "        \"device_uri\": \"ip:127.0.0.4\",\n        \"device_model\": \"qm1\",\n        \"device_id\": "
         "\"id\",\n"
         "        \"adc_info\": \"\",\n        \"dac_info\": \"\"\n    }\n}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

TEST(GlobalTaskEvent, ReporterReachesTheEventServer)
{
    zmq::socket_t server(*qm_test::TestContexts().task_events, zmq::socket_type::pull);
    server.set(zmq::sockopt::rcvtimeo, 3000);
    server.bind(GlobalTaskEventServerEndpoint);
    GlobalTaskEventReporter reporter(qm_test::TestContexts().task_events);
    EXPECT_TRUE(ReportGlobalTaskEvent(reporter, "ReportPidTerminated", [] { return MakeTaskPidTerminateEvent(7); }));
    reporter.Report("second");
    zmq::message_t m;
    ASSERT_TRUE(server.recv(m));
    EXPECT_EQ(m.to_string(), MakeTaskPidTerminateEvent(7));
    ASSERT_TRUE(server.recv(m));
    EXPECT_EQ(m.to_string(), "second");
}

TEST(GlobalTaskEvent, WriterFailureIsLoggedAndNothingSent)
{
    GlobalTaskEventReporter reporter(qm_test::TestContexts().task_events);
    EXPECT_FALSE(ReportGlobalTaskEvent(reporter, "ReportDeviceAddEvent",
                                       []() -> std::string { throw std::runtime_error("boom"); }));
    EXPECT_NE(qmtest::AllLogText().find("] [error] : ReportDeviceAddEvent, std::exception, error = \"boom\"\n"),
              std::string::npos);
}

TEST(GlobalTaskEvent, ReportWithoutServerDoesNotHoldUpExit)
{
    // Nobody bound: the event is lost; the process must still end promptly.
    GlobalTaskEventReporter(qm_test::TestContexts().task_events).Report(MakeTaskPidTerminateEvent(1));
}
