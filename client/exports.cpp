// The exported task functions of the lower layer. Every body runs behind
// GuardExport: no exception crosses into the host.
#include "qmdaq.h"

#include "client/api_invoker.h"
#include "client/export_guard.h"

extern "C" {

QMDAQ_API int QmDaqL1CreateTask(const char* task)
{
    return GuardExport([&] { return ApiInvoker::GetInstance().InvokeQmDaqCreateTask("QmDaqCreateTask", TextArg(task)); });
}

QMDAQ_API int QmDaqL1ClearTask(const char* task)
{
    return GuardExport([&] { return ApiInvoker::GetInstance().InvokeQmDaqClearTask("QmDaqClearTask", TextArg(task)); });
}

QMDAQ_API int QmDaqL1StartTask(const char* task)
{
    return GuardExport([&] { return ApiInvoker::GetInstance().InvokeQmDaqStartTask("QmDaqStartTask", TextArg(task)); });
}

QMDAQ_API int QmDaqL1StopTask(const char* task)
{
    return GuardExport([&] { return ApiInvoker::GetInstance().InvokeQmDaqStopTask("QmDaqStopTask", TextArg(task)); });
}

QMDAQ_API int QmDaqL1GetTaskAttribute(const char* task, const char* attribute, char* buffer, int size)
{
    return GuardExport([&] {
        return ApiInvoker::GetInstance().InvokeQmDaqGetTaskAttribute("QmDaqGetTaskAttributes", TextArg(task),
                                                                     TextArg(attribute), buffer, size);
    });
}

QMDAQ_API int QmDaqL1SetTaskAttribute(const char* task, const char* attribute, const char* value)
{
    return GuardExport([&] {
        return ApiInvoker::GetInstance().InvokeQmDaqSetTaskAttribute("QmDaqSetTaskAttributes", TextArg(task),
                                                                     TextArg(attribute), TextArg(value));
    });
}

QMDAQ_API int QmDaqL1GetTaskData(const char* task, double* data, int samplesPerChannel, int fillMode,
                                 double timeoutSeconds)
{
    return GuardExport([&] {
        return ApiInvoker::GetInstance().InvokeQmDaqGetTaskData("QmDaqGetTaskData", TextArg(task), data,
                                                                samplesPerChannel, fillMode, timeoutSeconds);
    });
}

QMDAQ_API int QmDaqL1SetTaskData(const char* task, const double* data, int samplesPerChannel, int fillMode,
                                 double timeoutSeconds)
{
    return GuardExport([&] {
        return ApiInvoker::GetInstance().InvokeQmDaqSetTaskData("QmDaqSetTaskData", TextArg(task), data,
                                                                samplesPerChannel, fillMode, timeoutSeconds);
    });
}

}  // extern "C"
