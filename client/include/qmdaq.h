/* libqmdaq: data acquisition through the QmDaqAssistant daemon.
 *
 * Every function except QmDaqGetLastErrorInfo returns an int: zero or a
 * positive count or length on success, a negative error code on failure. The
 * calling thread's last result is replaced by every call; QmDaqGetLastErrorInfo
 * gives its text. A null text argument reads as "". Functions that copy a text
 * into (buffer, size) return the size the text needs (its length + 1); a null
 * buffer or a size of 0 asks for that size without copying.
 */
#ifndef QMDAQ_H
#define QMDAQ_H

#if defined(QMDAQ_BUILDING_LIBRARY)
#define QMDAQ_API __attribute__((visibility("default")))
#else
#define QMDAQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Fill modes of the data functions. */
#define QMDAQ_FILL_INTERLEAVED 0 /* sample 0 of every channel, then sample 1, ... */
#define QMDAQ_FILL_GROUPED 1     /* all samples of channel 0, then channel 1, ... */

/* QmDaqCfgSampClkTiming */
#define QMDAQ_DEVICE_MODE_MASTER 0
#define QMDAQ_DEVICE_MODE_SLAVE 1
#define QMDAQ_SAMPLE_MODE_CONTINUOUS 0
#define QMDAQ_SAMPLE_MODE_FINITE 1

/* Trigger edges */
#define QMDAQ_EDGE_FALLING 0
#define QMDAQ_EDGE_RISING 1

/* Units of the channel functions */
#define QMDAQ_UNITS_DEVICE 0
#define QMDAQ_UNITS_MILLI 1
#define QMDAQ_UNITS_UNCHANGED 2

/* Input types of the voltage channels */
#define QMDAQ_INPUT_SINGLE_ENDED 0
#define QMDAQ_INPUT_DIFFERENTIAL 1

/* Excitation of the accelerometer channels */
#define QMDAQ_EXCITATION_OTHER 0
#define QMDAQ_EXCITATION_IEPE 1

/* waveout of QmDaqSetTaskData */
#define QMDAQ_WAVEOUT_DISABLE 0
#define QMDAQ_WAVEOUT_ENABLE 1

/* Lower layer: one request to the daemon per call. */
QMDAQ_API int QmDaqL1AddDevice(const char* address);
QMDAQ_API int QmDaqL1GetDevices(char* addressList, char* nameList, int size);
QMDAQ_API int QmDaqL1GetChannels(const char* device, char* buffer, int size);
QMDAQ_API int QmDaqL1GetDeviceAttribute(const char* device, const char* attribute, char* buffer, int size);
QMDAQ_API int QmDaqL1SetDeviceAttribute(const char* device, const char* attribute, const char* value);
QMDAQ_API int QmDaqL1GetDeviceChannelAttribute(const char* device, const char* channel, const char* attribute,
                                               char* buffer, int size);
QMDAQ_API int QmDaqL1SetDeviceChannelAttribute(const char* device, const char* channel, const char* attribute,
                                               const char* value);
QMDAQ_API int QmDaqL1GetChannelAttribute(const char* channelAddress, const char* attribute, char* buffer, int size);
QMDAQ_API int QmDaqL1SetChannelAttribute(const char* channelAddress, const char* attribute, const char* value);
QMDAQ_API int QmDaqL1AssistantDisplay(const char* tray, const char* toast);
QMDAQ_API int QmDaqL1GetTasks(char* buffer, int size);
QMDAQ_API int QmDaqL1CreateTask(const char* task);
QMDAQ_API int QmDaqL1ClearTask(const char* task);
QMDAQ_API int QmDaqL1StartTask(const char* task);
QMDAQ_API int QmDaqL1StopTask(const char* task);
QMDAQ_API int QmDaqL1GetTaskAttribute(const char* task, const char* attribute, char* buffer, int size);
QMDAQ_API int QmDaqL1SetTaskAttribute(const char* task, const char* attribute, const char* value);
QMDAQ_API int QmDaqL1GetTaskData(const char* task, double* data, int samplesPerChannel, int fillMode,
                                 double timeoutSeconds);
QMDAQ_API int QmDaqL1SetTaskData(const char* task, const double* data, int samplesPerChannel, int fillMode,
                                 double timeoutSeconds);

/* Devices and daemon (the same functions as their QmDaqL1 names). */
QMDAQ_API int QmDaqAddDevice(const char* address);
QMDAQ_API int QmDaqGetDevices(char* addressList, char* nameList, int size);
QMDAQ_API int QmDaqGetChannels(const char* device, char* buffer, int size);
QMDAQ_API int QmDaqGetDeviceAttribute(const char* device, const char* attribute, char* buffer, int size);
QMDAQ_API int QmDaqSetDeviceAttribute(const char* device, const char* attribute, const char* value);
QMDAQ_API int QmDaqGetChannelAttribute(const char* channelAddress, const char* attribute, char* buffer, int size);
QMDAQ_API int QmDaqSetChannelAttribute(const char* channelAddress, const char* attribute, const char* value);
QMDAQ_API int QmDaqAssistantDisplay(const char* tray, const char* toast);
QMDAQ_API int QmDaqGetTasks(char* buffer, int size);
QMDAQ_API int QmDaqGetTaskAttribute(const char* task, const char* attribute, char* buffer, int size);

/* Tasks, timing and triggers.
 *
 * A finite read of a task with a reference trigger returns pretriggerSamples
 * rows before the trigger sample: the device's samples before the edge. Rows
 * that lie before the task's first sample (the task started fewer than
 * pretriggerSamples samples before the edge) hold NaN on every channel, a
 * value no device measures. A pretrigger count larger than the finite sample
 * count is refused (-10004), whichever is configured first; so is, by
 * QmDaqStartTask, one that the task's share of the daemon's sample memory
 * budget cannot hold (the text names the count and the budget).
 *
 * A trigger is a rising edge of the trigger line; its segment runs to the
 * line's next falling edge. A line already high when the task starts fires
 * nothing until it has fallen and risen: reads return 0 after their time-out
 * until then. Reads take a segment in calls of any size (polling with a
 * time-out of 0 included): the call that begins a segment puts its trigger
 * at row pretriggerSamples, later calls go on with the next samples of the
 * same segment, and a call never returns rows of two segments: at the
 * segment's end it returns fewer rows than asked and the next call begins
 * the next segment, with any pretrigger count, 0 included. After a read that
 * answered -10033 the next read begins the next segment (NaN for rows of its
 * pretrigger that were lost).
 *
 * A task without a trigger delivers every sample, a finite one from its
 * first sample. */
QMDAQ_API int QmDaqCreateTask(const char* task);
QMDAQ_API int QmDaqStartTask(const char* task);
QMDAQ_API int QmDaqStopTask(const char* task);
QMDAQ_API int QmDaqClearTask(const char* task);
QMDAQ_API int QmDaqCfgSampClkTiming(const char* task, int deviceMode, double rate, int option, int sampleMode,
                                    int samplesPerChannel);
QMDAQ_API int QmDaqCfgDigEdgeRefTrig(const char* task, const char* source, int edge, int pretriggerSamples);
QMDAQ_API int QmDaqCfgAnlgEdgeRefTrig(const char* task, const char* source, int edge, double level,
                                      int pretriggerSamples);

/* Channels. */
QMDAQ_API int QmDaqCreateAIVoltageChan(const char* task, const char* channels, const char* names, int inputType,
                                       double min, double max, int units, const char* scaleName);
QMDAQ_API int QmDaqCreateAICurrentChan(const char* task, const char* channels, const char* names, int inputType,
                                       double min, double max, int units, const char* scaleName);
QMDAQ_API int QmDaqCreateAIAccelChan(const char* task, const char* channels, const char* names, int inputType,
                                     double min, double max, int units, double sensitivity, int excitation,
                                     const char* scaleName);
QMDAQ_API int QmDaqCreateDIChan(const char* task, const char* channels, const char* names, int mask);
QMDAQ_API int QmDaqCreateMIChan(const char* task, const char* channels, const char* names, const char* source,
                                int maximum);
QMDAQ_API int QmDaqCreateAOVoltageChan(const char* task, const char* channels, const char* names, double min,
                                       double max, int units, const char* scaleName);

/* Scaled data. */
QMDAQ_API int QmDaqGetTaskData(const char* task, double* data, int samplesPerChannel, int fillMode,
                               double timeoutSeconds);
QMDAQ_API int QmDaqSetTaskData(const char* task, const double* data, int samplesPerChannel, int fillMode, int waveout,
                               double timeoutSeconds);

/* The text of the calling thread's last result: its message when the code is
 * negative, "success." otherwise. Valid until the thread's next call. */
QMDAQ_API const char* QmDaqGetLastErrorInfo(void);

#ifdef __cplusplus
}

namespace zorvane {
enum QmFillMode { Interleaved = QMDAQ_FILL_INTERLEAVED, Grouped = QMDAQ_FILL_GROUPED };
}
#endif

#endif /* QMDAQ_H */
