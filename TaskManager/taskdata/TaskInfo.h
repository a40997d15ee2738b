// The task server's record of a task, and one device's share of its
// channels. The collectors are made from it.
#pragma once

#include <string>
#include <vector>

struct TaskDeviceChannels {
    std::vector<std::string> channels;
    std::string device;
};

struct TaskInfo {
    std::string Name;
    std::string PID;
    std::string EXE;
    std::string Channels;
    std::vector<TaskDeviceChannels> adc;
    std::vector<TaskDeviceChannels> dac;
    int status = 1;  // 1 Stopped, 0 Running
    // A device did not answer the last stop within the request budget; its
    // stop may still be going on.
    bool stop_pending = false;
};
