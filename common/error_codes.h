#pragma once
// Every result code of the system, by name. Texts live in one table
// (ApiErrorMessages, see invoke_result.h); make_invoke_result(ErrorCode) gives code and text.
#include <string>

enum class ErrorCode : int {
    Success = 0,
    NoSuchApi = -10001,
    ArgumentEmpty = -10002,
    ArgumentCountMismatch = -10003,
    InvalidArgument = -10004,
    NoSuchDeviceAttribute = -10005,
    DeviceAttributeEmpty = -10006,
    NoSuchChannel = -10007,
    NoSuchChannelAttribute = -10008,
    ChannelAttributeEmpty = -10009,
    TaskNotFound = -10010,
    TaskAlreadyStarted = -10011,
    TaskAlreadyStopped = -10012,
    TaskRunningCannotDestroy = -10013,
    TaskExists = -10014,
    TaskHasNoChannel = -10015,
    ChannelsUnavailable = -10016,
    NoSuchTaskAttribute = -10017,
    TaskRunningAttributeLocked = -10018,
    TaskAttributeNotSettable = -10019,
    InvalidIpv4Address = -10020,
    DeviceOffline = -10021,
    InvalidTaskName = -10022,
    TaskNotOwned = -10023,
    InvalidChannelFormat = -10024,
    InvalidFillMode = -10025,
    OperationTimeout = -10026,
    TaskNotStarted = -10027,
    BufferTooSmall = -10028,
    TaskBusy = -10029,
    RequestTimeout = -10030,
    ChannelInUse = -10031,
    NotSupported = -10032,
    SamplesLost = -10033,
    DaemonNotStarted = -10034,
    DaemonEnded = -10035,

    IioError = -12001,
    ZmqError = -12002,
    StdException = -12003,
    UnknownException = -12004,

    Uncaught = -20000,
};

constexpr int Code(ErrorCode e)
{
    return static_cast<int>(e);
}
