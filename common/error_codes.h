/*
 * Defines every result code from two X-macro lists: each list is expanded once per use with a
 * different macro, here into the enumerators of ErrorCode and into a count of the text table.
 * QM_ERROR_TABLE holds codes whose text is the whole message, and QM_EXCEPTION_ERRORS holds codes
 * whose text is only a prefix. Both lists become enumerators, but only QM_ERROR_TABLE is counted.
 * Uncaught stands outside both lists, so it has an enumerator but no table text. Code turns any
 * enumerator back into its int value.
 */
#pragma once
// Every result code of the system, by name, with its text: one list from
// which the enumeration and the text table (ApiErrorMessages, see
// invoke_result.h) are made, so a code cannot be added without its text.
#include <cstddef>
#include <string>

// Codes whose text is the whole message: X(name, code, text).
#define QM_ERROR_TABLE(X)                                                                              \
    X(Success, 0, "success.")                                                                          \
    X(NoSuchApi, -10001, "no such api.")                                                               \
    X(ArgumentEmpty, -10002, "argument is empty.")                                                     \
    X(ArgumentCountMismatch, -10003, "argument number not match.")                                     \
    X(InvalidArgument, -10004, "invalid argument.")                                                    \
    X(NoSuchDeviceAttribute, -10005, "device has no such attribute.")                                  \
    X(DeviceAttributeEmpty, -10006, "device attribute is empty.")                                      \
    X(NoSuchChannel, -10007, "device has no such channel.")                                            \
    X(NoSuchChannelAttribute, -10008, "channel has no such attribute.")                                \
    X(ChannelAttributeEmpty, -10009, "channel attribute is empty.")                                    \
    X(TaskNotFound, -10010, "the task does not exist.")                                                \
    X(TaskAlreadyStarted, -10011, "the task has been already started.")                                \
    X(TaskAlreadyStopped, -10012, "the task has been already stopped.")                                \
    X(TaskRunningCannotDestroy, -10013, "the task is running and cannot be destroyed, stop it first.") \
    X(TaskExists, -10014, "the task already exists.")                                                  \
    X(TaskHasNoChannel, -10015, "the task did not specify any channel.")                               \
    X(ChannelsUnavailable, -10016, "not all requested channels are available.")                        \
    X(NoSuchTaskAttribute, -10017, "task has no such attribute.")                                      \
    X(TaskRunningAttributeLocked, -10018, "the task is running, forbidden to set such attribute.")     \
    X(TaskAttributeNotSettable, -10019, "can not set this task attribute.")                            \
    X(InvalidIpv4Address, -10020, "it is not a valid IPv4 address.")                                   \
    X(DeviceOffline, -10021, "the device is not online.")                                              \
    X(InvalidTaskName, -10022, "the task name is invalid.")                                            \
    X(TaskNotOwned, -10023, "the task do not exists, or not be created by you.")                       \
    X(InvalidChannelFormat, -10024, "the format of the specified channels is incorrect.")              \
    X(InvalidFillMode, -10025, "invalid data fill mode.")                                              \
    X(OperationTimeout, -10026, "operation timeout.")                                                  \
    X(TaskNotStarted, -10027,                                                                          \
      "the task has not been started yet, or one of the requested devices for the task is offline.")   \
    X(BufferTooSmall, -10028, "the buffer size is too small.")                                         \
    X(TaskBusy, -10029, "the task is busy, operation cannot be completed.")                            \
    X(RequestTimeout, -10030, "the request timed out.")                                                \
    X(ChannelInUse, -10031, "the channel has been already used.")                                      \
    X(NotSupported, -10032, "the operation is not supported")                                          \
    X(SamplesLost, -10033, "samples were lost: the reader fell behind.")                               \
    X(DaemonNotStarted, -10034, "the daemon could not be started.")                                    \
    X(DaemonEnded, -10035, "the daemon ended before it answered.")

// Codes made from a caught exception: the text is a prefix of the exception's own.
#define QM_EXCEPTION_ERRORS(X)                  \
    X(IioError, -12001, "iiopp::error, ")       \
    X(ZmqError, -12002, "zmq::error_t, ")       \
    X(StdException, -12003, "std::exception, ") \
    X(UnknownException, -12004, "unknown exception, ")

// Each entry becomes "name = code," and its text is dropped; the comma after the last entry does
// no harm because Uncaught follows it.
#define QM_ERROR_ENUMERATOR(name, code, text) name = code,
// The underlying type is int, and every value here is zero or negative, so Code returns each one
// unchanged.
enum class ErrorCode : int {
    // Uncaught lies in neither list, so it gets no text in the table and is not counted in
    // kErrorTableSize.
    QM_ERROR_TABLE(QM_ERROR_ENUMERATOR) QM_EXCEPTION_ERRORS(QM_ERROR_ENUMERATOR) Uncaught = -20000,
};
#undef QM_ERROR_ENUMERATOR

// Each entry becomes "+1", so the expression below reads "0 +1 +1 ...". Success and the codes
// -10001 to -10035 give 36; the exception codes are not counted because only QM_ERROR_TABLE is
// expanded.
#define QM_ERROR_COUNT_ONE(name, code, text) +1
// The number of codes in the text table (Success included).
inline constexpr std::size_t kErrorTableSize = 0 QM_ERROR_TABLE(QM_ERROR_COUNT_ONE);
#undef QM_ERROR_COUNT_ONE

// Being constexpr, Code can appear in constant expressions such as a default member initializer;
// for example, Code(ErrorCode::NoSuchApi) is -10001.
constexpr int Code(ErrorCode e)
{
    // An enum class has no implicit conversion to int, so the cast is the only way out.
    return static_cast<int>(e);
}
