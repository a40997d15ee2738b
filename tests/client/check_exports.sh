#!/bin/sh
# libqmdaq.so defines no dynamic symbol whose name does not begin with QmDaq,
# and carries its SONAME.
lib="$1"
bad=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^QmDaq')
if [ -n "$bad" ]; then
    echo "exported names outside QmDaq:"; echo "$bad" | head -20; exit 1
fi
readelf -d "$lib" | grep -q 'SONAME.*\[libqmdaq\.so\.1\]' || { echo "SONAME is not libqmdaq.so.1"; exit 1; }


# The 19 names of the lower layer, and the upper-layer names that are the
# same functions (same address).
syms=$(nm -D --defined-only "$lib" | awk '$2=="T" {print $3, $1}')
for f in AddDevice GetDevices GetDeviceAttribute SetDeviceAttribute GetDeviceChannelAttribute \
         SetDeviceChannelAttribute GetChannelAttribute SetChannelAttribute GetChannels AssistantDisplay GetTasks \
         CreateTask ClearTask StartTask StopTask GetTaskAttribute SetTaskAttribute GetTaskData SetTaskData; do
    echo "$syms" | grep -q "^QmDaqL1$f " || { echo "missing QmDaqL1$f"; exit 1; }
done
for f in AddDevice GetDevices GetChannels GetDeviceAttribute SetDeviceAttribute GetChannelAttribute \
         SetChannelAttribute GetTasks GetTaskAttribute AssistantDisplay; do
    a=$(echo "$syms" | awk -v n="QmDaq$f" '$1==n {print $2}')
    b=$(echo "$syms" | awk -v n="QmDaqL1$f" '$1==n {print $2}')
    [ -n "$a" ] && [ "$a" = "$b" ] || { echo "QmDaq$f is not the function QmDaqL1$f"; exit 1; }
done
echo "$syms" | grep -q "^QmDaqGetLastErrorInfo " || { echo "missing QmDaqGetLastErrorInfo"; exit 1; }

# The task, channel and data functions of the upper layer.
for f in CreateTask StartTask StopTask ClearTask CfgSampClkTiming CfgDigEdgeRefTrig CfgAnlgEdgeRefTrig \
         CreateAIVoltageChan CreateAICurrentChan CreateAIAccelChan CreateDIChan CreateMIChan CreateAOVoltageChan \
         GetTaskData SetTaskData; do
    echo "$syms" | grep -q "^QmDaq$f " || { echo "missing QmDaq$f"; exit 1; }
done

# All 45 names, and no other.
count=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u | wc -l)
[ "$count" -eq 45 ] || { echo "$count exported names, not 45"; exit 1; }
echo "ok: all 45 names"
