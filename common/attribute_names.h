#pragma once
// The attribute names and value words that the daemon and the library both
// spell, declared once. The values each numeric attribute accepts are in
// common/attribute_rules.h.
namespace qm_attr {

// A device's input part.
inline constexpr char kSamplingSize[] = "SamplingSize";
inline constexpr char kSamplingSizeAvailable[] = "SamplingSizeAvailable";
inline constexpr char kSamplingFrequency[] = "SamplingFrequency";
inline constexpr char kTriggerMode[] = "TriggerMode";
inline constexpr char kTriggerSource[] = "TriggerSource";
inline constexpr char kPretriggerSampleSize[] = "PretriggerSampleSize";
inline constexpr char kDeviceMode[] = "DeviceMode";
inline constexpr char kTransferMode[] = "TransferMode";
inline constexpr char kBufferSize[] = "BufferSize";
inline constexpr char kResolution[] = "Resolution";

// A device's channels.
inline constexpr char kInputType[] = "InputType";
inline constexpr char kInputRange[] = "InputRange";
inline constexpr char kAccelSensitivity[] = "AccelSensitivity";
inline constexpr char kTriggerLevel[] = "TriggerLevel";
inline constexpr char kSource[] = "Source";
inline constexpr char kRsense[] = "Rsense";
inline constexpr char kScaleMultiplier[] = "ScaleMultiplier";
inline constexpr char kScaleDivisor[] = "ScaleDivisor";
inline constexpr char kWaveout[] = "Waveout";

// Answered by a device's configuration server itself: its attribute names,
// its channel names (each joined by ",") and its address.
inline constexpr char kAttributes[] = "Attributes";
inline constexpr char kChannels[] = "Channels";
inline constexpr char kAddress[] = "Address";

// A task's attributes in the task server: kAttributes lists them; kChannels
// holds the task's "device/channel" items.
inline constexpr char kTaskName[] = "Name";
inline constexpr char kTaskPid[] = "PID";
inline constexpr char kTaskExe[] = "EXE";
inline constexpr char kChannelsAvailable[] = "ChannelsAvailable";
inline constexpr char kTaskStatus[] = "Status";  // common/task_replies.h

// Value words.
inline constexpr char kTriggerModeDefault[] = "Default";  // no trigger
inline constexpr char kTriggerModePosedge[] = "Posedge";
inline constexpr char kTriggerModeNegedge[] = "Negedge";
inline constexpr char kDeviceModeMaster[] = "Master";
inline constexpr char kDeviceModeSlave[] = "Slave";
inline constexpr char kTransferModeOnline[] = "Online";
inline constexpr char kWaveoutEnable[] = "Enable";
inline constexpr char kWaveoutDisable[] = "Disable";
inline constexpr char kInputTypeSingleEnded[] = "SingleEnded";
inline constexpr char kInputTypeDifferential[] = "Differential";
inline constexpr char kInputTypeCurrent[] = "Current";
inline constexpr char kInputTypeIepe[] = "IEPE";
inline constexpr char kInputTypePe[] = "PE";

// kSamplingSize of a continuous acquisition: the largest 32-bit count. A
// device may keep it as written instead of its largest finite size.
inline constexpr char kContinuousSamplingSize[] = "4294967295";

}  // namespace qm_attr
