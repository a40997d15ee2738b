// The device object behind the real task server: the task server learns the
// device from its "DeviceAdd", reads its sampling settings through the
// configuration proxy and starts and stops a task through the device-task
// requests.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "TaskManager/taskserver/GlobalTask.h"
#include "TaskManager/device/QmDaqDevice.h"
#include "common/string_util.h"
#include "tests/fixtures/daemon_parts.h"
#include "tests/fixtures/loopback_device.h"
#include "tests/fixtures/task_server_client.h"
#include "tests/fixtures/test_env.h"
#include "tools/simdev/simdev.h"

namespace {

using namespace std::chrono_literals;
using qm_test::TaskRequest;

TEST(QmDaqDeviceWithTaskServer, ATaskRunsOnTheDeviceEndToEnd)
{
    qm_test::DaemonParts parts;
    auto server = std::make_unique<GlobalTask>(parts.task_server());

    simdev::SimDevice sim(simdev::MakeConfig(simdev::Profile::Default));
    const qm_test::LoopbackDevice listed = qm_test::StartListedDevice(sim, parts.names);
    ASSERT_GT(listed.port, 0);
    ASSERT_FALSE(listed.name.empty());
    const std::string& name = listed.name;
    auto device = std::make_unique<QmDaqDevice>(listed.key, parts.devices());
    device->Open();

    const std::string pid = std::to_string(::getpid());
    ASSERT_EQ(TaskRequest(BuildCommand("QmDaqCreateTask", "t1", pid, "/bin/prog")).code, 0);
    // The channels are accepted once the task server has the device online.
    ASSERT_TRUE(qm_test::WaitUntil([&] {
        return TaskRequest(BuildCommand("QmDaqSetTaskAttributes", "t1", "Channels",
                                        name + "/AIN1," + name + "/AIN2," + name + "/AOUT0"))
                   .code == 0;
    }));

    const invoke_result started = TaskRequest(BuildCommand("QmDaqStartTask", "t1"));
    ASSERT_EQ(started.code, 0) << started.message;
    EXPECT_NE(started.message.find("AIN1,AIN2"), std::string::npos) << started.message;
    EXPECT_NE(started.message.find("AOUT0"), std::string::npos) << started.message;
    const auto rows = device->GetTaskRecords();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "t1");
    EXPECT_EQ(rows[0].pid, pid);
    EXPECT_EQ(rows[0].adc_status, 0);

    EXPECT_EQ(TaskRequest(BuildCommand("QmDaqStopTask", "t1")).code, 0);
    EXPECT_EQ(device->GetTaskRecords().at(0).adc_status, 1);
    EXPECT_EQ(TaskRequest(BuildCommand("QmDaqClearTask", "t1")).code, 0);
    EXPECT_TRUE(device->GetTaskRecords().empty());

    device.reset();
    server.reset();
}

}  // namespace
