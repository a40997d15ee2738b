/* demo.c: reads 1000 samples of two voltage inputs of the first online
 * device at 1 kHz around a rising edge on its line DIN1.0, 100 of them
 * before the edge, and prints them in volts.
 *
 * Build: cc -std=c99 demo.c $(pkg-config --cflags --libs qmdaq)
 */
#include <stdio.h>
#include <string.h>

#include <qmdaq.h>

#define SAMPLES 1000   /* per channel */
#define PRETRIGGER 100 /* of them before the trigger sample */
#define CHANNELS 2

static int failed(int rc, const char* what)
{
    if (rc < 0) fprintf(stderr, "demo: %s: %d %s\n", what, rc, QmDaqGetLastErrorInfo());
    return rc < 0;
}

int main(void)
{
    static double data[CHANNELS * SAMPLES]; /* interleaved: in0, in1, in0, ... */
    char addresses[256], names[256], channels[sizeof names + 16], trigger[sizeof names + 16];
    const char* task = "demo";
    int n, i;

    /* The first call starts the daemon when it is not running. */
    if (failed(QmDaqGetDevices(addresses, names, (int)sizeof names), "devices")) return 1;
    if (names[0] == '\0') {
        fprintf(stderr, "demo: no device online\n");
        return 1;
    }
    names[strcspn(names, ",")] = '\0'; /* the first device */
    addresses[strcspn(addresses, ",")] = '\0';
    printf("device %s at %s\n", names, addresses);
    snprintf(channels, sizeof channels, "%s/ain0:1", names); /* AIN0 and AIN1 */
    snprintf(trigger, sizeof trigger, "%s/DIN1.0", names);

    if (failed(QmDaqCreateTask(task), "create task")) return 1;
    if (failed(QmDaqCreateAIVoltageChan(task, channels, "in0,in1", QMDAQ_INPUT_SINGLE_ENDED, -10.0, 10.0,
                                        QMDAQ_UNITS_DEVICE, ""),
               "voltage channels") ||
        failed(QmDaqCfgSampClkTiming(task, QMDAQ_DEVICE_MODE_MASTER, 1000.0, 0, QMDAQ_SAMPLE_MODE_FINITE, SAMPLES),
               "timing") ||
        failed(QmDaqCfgDigEdgeRefTrig(task, trigger, QMDAQ_EDGE_RISING, PRETRIGGER), "trigger") ||
        failed(QmDaqStartTask(task), "start")) {
        QmDaqClearTask(task);
        return 1;
    }

    /* n: samples per channel delivered (0 when nothing came within 5 s). */
    n = QmDaqGetTaskData(task, data, SAMPLES, QMDAQ_FILL_INTERLEAVED, 5.0);
    if (!failed(n, "read")) {
        printf("%d samples per channel, sample %d is the trigger sample\n", n, PRETRIGGER);
        printf("%6s %12s %12s\n", "sample", "in0 (V)", "in1 (V)");
        for (i = 0; i < n; ++i)
            if (i % 100 == 0 || i == PRETRIGGER - 1 || i == PRETRIGGER)
                printf("%6d %12.6f %12.6f%s\n", i, data[CHANNELS * i], data[CHANNELS * i + 1],
                       i == PRETRIGGER ? "  <- trigger" : "");
    }

    failed(QmDaqStopTask(task), "stop");
    failed(QmDaqClearTask(task), "clear");
    return n > 0 ? 0 : 1;
}
