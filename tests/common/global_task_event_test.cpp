/*
 * Tests the task event codec and its reporter. WriteTaskEvent turns each of the four event kinds
 * into indented JSON with every value as a string, and ReadTaskEvent turns that text back into a
 * TaskEvent. GlobalTaskEventReporter pushes text to GlobalTaskEventServerEndpoint over the shared
 * task_events context. The byte-for-byte cases pin the writer's output, and the round trip checks
 * the reader against the writer. The refusal cases pin which exception each kind of bad input
 * raises.
 */
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <boost/property_tree/json_parser.hpp>

#include <stdexcept>
#include <string>

#include "tests/fixtures/test_contexts.h"
#include "common/endpoints.h"
#include "common/global_task_event.h"
#include "test_util.h"

// Each expected string is the complete text, so any change to indentation, member order or the
// trailing newline fails here. Numbers are written as quoted strings, as 18446744073709551615, the
// largest 64-bit unsigned value, shows. An absent adc_info or dac_info is still written, as an
// empty string member, rather than left out.
TEST(GlobalTaskEvent, FourKindsByteForByte)
{
    const struct {
        std::string text, expected;
    } cases[] = {
        {WriteTaskEvent(TaskPidTerminateEvent{"4242"}),
         "{\n    \"event_type\": \"TaskPidTerminate\",\n    \"event_data\": {\n        \"pid\": \"4242\"\n    }\n}\n"},
        {WriteTaskEvent(DeviceRemoveEvent{"dev1", "ip:127.0.0.2"}),
         "{\n    \"event_type\": \"DeviceRemove\",\n    \"event_data\": {\n        \"device_name\": \"dev1\",\n"
         "        \"device_uri\": \"ip:127.0.0.2\"\n    }\n}\n"},
        {WriteTaskEvent(DeviceChannelEvent{"dev1", "usb:1.2.3", "AIN1,AIN2"}),
         "{\n    \"event_type\": \"DeviceChannel\",\n    \"event_data\": {\n        \"device_name\": \"dev1\",\n"
         "        \"device_uri\": \"usb:1.2.3\",\n        \"device_available_channels\": \"AIN1,AIN2\"\n    }\n}\n"},
        {WriteTaskEvent(DeviceAddEvent{"dev1", "ip:127.0.0.2", "qm1234", "00112233445566778899aabbccddeeff",
                                       AdcEventInfo{"AIN1,DIN1", 1, 18446744073709551615ull}, DacEventInfo{"AOUT1"}}),
         "{\n    \"event_type\": \"DeviceAdd\",\n    \"event_data\": {\n        \"device_name\": \"dev1\",\n"
         "        \"device_uri\": \"ip:127.0.0.2\",\n        \"device_model\": \"qm1234\",\n"
         "        \"device_id\": \"00112233445566778899aabbccddeeff\",\n        \"adc_info\": {\n"
         "            \"device_hardware_channels\": \"AIN1,DIN1\",\n            \"sampling_size_min\": \"1\",\n"
         "            \"sampling_size_max\": \"18446744073709551615\"\n        },\n        \"dac_info\": {\n"
         "            \"device_hardware_channels\": \"AOUT1\"\n        }\n    }\n}\n"},
        {WriteTaskEvent(DeviceAddEvent{"out", "ip:127.0.0.3", "qm1", "id", std::nullopt, DacEventInfo{"AOUT1,AOUT2"}}),
         "{\n    \"event_type\": \"DeviceAdd\",\n    \"event_data\": {\n        \"device_name\": \"out\",\n"
         "        \"device_uri\": \"ip:127.0.0.3\",\n        \"device_model\": \"qm1\",\n        \"device_id\": "
         "\"id\",\n"
         "        \"adc_info\": \"\",\n        \"dac_info\": {\n            \"device_hardware_channels\": "
         "\"AOUT1,AOUT2\"\n"
         "        }\n    }\n}\n"},
        {WriteTaskEvent(DeviceAddEvent{"none", "ip:127.0.0.4", "qm1", "id", std::nullopt, std::nullopt}),
         "{\n    \"event_type\": \"DeviceAdd\",\n    \"event_data\": {\n        \"device_name\": \"none\",\n"
         "        \"device_uri\": \"ip:127.0.0.4\",\n        \"device_model\": \"qm1\",\n        \"device_id\": "
         "\"id\",\n"
         "        \"adc_info\": \"\",\n        \"dac_info\": \"\"\n    }\n}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

// Every event written and then read must compare equal to the original. This covers an absent adc
// or dac part, zero sampling sizes and an empty channel list.
TEST(GlobalTaskEvent, EachKindReadsBackAsWritten)
{
    const TaskEvent events[] = {
        DeviceAddEvent{"dev1", "ip:127.0.0.2", "qm1234", "id", AdcEventInfo{"AIN1,DIN1", 1, 18446744073709551615ull},
                       DacEventInfo{"AOUT1"}},
        DeviceAddEvent{"in", "usb:1.2.3", "qm1", "id", AdcEventInfo{"AIN1", 0, 0}, std::nullopt},
        DeviceAddEvent{"none", "ip:127.0.0.4", "qm1", "id", std::nullopt, std::nullopt},
        DeviceRemoveEvent{"dev1", "ip:127.0.0.2"},
        DeviceChannelEvent{"dev1", "ip:127.0.0.2", ""},
        // The pid text comes back verbatim: it is compared as text.
        TaskPidTerminateEvent{"0042"},
    };
    for (const auto& event : events) {
        const std::string text = WriteTaskEvent(event);
        const std::optional<TaskEvent> read = ReadTaskEvent(text);
        // ASSERT ends the test when nothing is read, so the dereference below never runs on an
        // empty optional.
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(*read, event) << text;
    }
}

// Malformed JSON raises json_parser_error and a missing member raises ptree_bad_path. A sampling
// size that is not a plain in-range unsigned number raises invalid_argument with a fixed message.
// An unknown event_type gives an empty optional instead of throwing.
TEST(GlobalTaskEvent, ReaderRefusesWhatIsNotAnEvent)
{
    using boost::property_tree::ptree_bad_path;
    const std::string add = WriteTaskEvent(
        DeviceAddEvent{"dev1", "ip:127.0.0.2", "qm1", "id", AdcEventInfo{"AIN1", 1, 1000000}, DacEventInfo{"AOUT1"}});
    // Renames the first occurrence of a member name in the written DeviceAdd text, so that member
    // goes missing while the JSON stays well formed. Each name passed must occur in the text.
    const auto without = [&](const std::string& member) {
        std::string text = add;
        const auto at = text.find(member);
        text.replace(at, member.size(), "\"unknown_member\"");
        return text;
    };
    EXPECT_THROW(ReadTaskEvent("not json"), boost::property_tree::json_parser_error);
    EXPECT_THROW(ReadTaskEvent("{\"event_data\": {}}"), ptree_bad_path);
    EXPECT_THROW(ReadTaskEvent("{\"event_type\": \"DeviceAdd\"}"), ptree_bad_path);
    EXPECT_THROW(ReadTaskEvent(without("\"sampling_size_max\"")), ptree_bad_path);
    EXPECT_THROW(ReadTaskEvent(without("\"device_id\"")), ptree_bad_path);
    // Although an absent dac part is written as "", the dac_info member itself must be present.
    EXPECT_THROW(ReadTaskEvent(without("\"dac_info\"")), ptree_bad_path);
    EXPECT_THROW(ReadTaskEvent("{\"event_type\": \"DeviceRemove\", \"event_data\": {\"device_name\": \"d\"}}"),
                 ptree_bad_path);
    EXPECT_THROW(ReadTaskEvent("{\"event_type\": \"TaskPidTerminate\", \"event_data\": {}}"), ptree_bad_path);
    // Each text fails in its own way: not digits, a sign, empty, a leading space, and
    // 18446744073709551616, one past the largest 64-bit unsigned value. The replacement targets
    // the exact "sampling_size_min": "1" text the writer produced above.
    for (const char* number : {"many", "-1", "", " 1", "18446744073709551616"}) {
        std::string text = add;
        const std::string written = "\"sampling_size_min\": \"1\"";
        text.replace(text.find(written), written.size(), std::string("\"sampling_size_min\": \"") + number + "\"");
        try {
            (void)ReadTaskEvent(text);
            // ADD_FAILURE records the failure without leaving the loop, so the remaining numbers
            // are still checked.
            ADD_FAILURE() << number;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("device add event: \"sampling_size_min\" is not a number "
                                                         "within its range: \"") +
                                                 number + "\"");
        }
    }
    // A type nobody writes reads as nothing.
    EXPECT_FALSE(ReadTaskEvent("{\"event_type\": \"DeviceExplode\", \"event_data\": {}}"));
}

// The pull socket is bound, with a 3000 ms receive time-out, before the reporter sends, so a
// missing message makes recv return false instead of hanging. ReportGlobalTaskEvent takes the
// reporter, a name used in its log line and a callable that produces the text.
TEST(GlobalTaskEvent, ReporterReachesTheEventServer)
{
    zmq::socket_t server(*qm_test::TestContexts().task_events, zmq::socket_type::pull);
    server.set(zmq::sockopt::rcvtimeo, 3000);
    server.bind(GlobalTaskEventServerEndpoint);
    GlobalTaskEventReporter reporter(qm_test::TestContexts().task_events);
    EXPECT_TRUE(ReportGlobalTaskEvent(reporter, "ReportPidTerminated",
                                      [] { return WriteTaskEvent(TaskPidTerminateEvent{"7"}); }));
    // Report sends the text as given; the server receives it unchanged, after the first message.
    reporter.Report("second");
    zmq::message_t m;
    ASSERT_TRUE(server.recv(m));
    EXPECT_EQ(m.to_string(), WriteTaskEvent(TaskPidTerminateEvent{"7"}));
    ASSERT_TRUE(server.recv(m));
    EXPECT_EQ(m.to_string(), "second");
}

// When the callable throws, ReportGlobalTaskEvent returns false. The error is logged as the given
// name, then "std::exception, error =" and the quoted what() text.
TEST(GlobalTaskEvent, WriterFailureIsLoggedAndNothingSent)
{
    GlobalTaskEventReporter reporter(qm_test::TestContexts().task_events);
    EXPECT_FALSE(ReportGlobalTaskEvent(reporter, "ReportDeviceAddEvent",
                                       []() -> std::string { throw std::runtime_error("boom"); }));
    EXPECT_NE(qmtest::AllLogText().find("] [error] : ReportDeviceAddEvent, std::exception, error = \"boom\"\n"),
              std::string::npos);
}

// The reporter is a temporary, so its destruction right after Report is what must not block; the
// test passes only by finishing.
TEST(GlobalTaskEvent, ReportWithoutServerDoesNotHoldUpExit)
{
    // Nobody bound: the event is lost; the process must still end promptly.
    GlobalTaskEventReporter(qm_test::TestContexts().task_events).Report(WriteTaskEvent(TaskPidTerminateEvent{"1"}));
}
