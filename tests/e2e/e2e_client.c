/* A measurement program for the end-to-end tests, built as plain C99 from
 * qmdaq.h against libqmdaq.so. Its arguments are a list of steps, each a
 * name and its arguments; every step prints one line
 *
 *   = <step> <return code> <last-error text>
 *
 * and the steps that read print their values before it, one per line,
 * "v <index> <value>" in the order of the data array, the value in "%a" so
 * that it reads back exactly. Steps:
 *
 *   devices                          "names <list>" and "addresses <list>"
 *   devicesize SIZE                  QmDaqGetDevices into two buffers of SIZE
 *   adddevice ADDRESS
 *   waitdevice NAME SECONDS          polls the device list until NAME is in it
 *                                    (rc 0) or the time has passed (rc -1)
 *   waitgone NAME SECONDS            the same until NAME has left it
 *   channels DEVICE                  "channels <list>"
 *   setattr DEVICE ATTR VALUE
 *   setchattr DEVICE/CHANNEL ATTR VALUE
 *   tasks                            "tasks <list>"
 *   getattr DEVICE ATTR              "value <text>"
 *   getchattr DEVICE/CHANNEL ATTR    "value <text>"
 *   l1create TASK | l1start TASK | l1stop TASK | l1clear TASK
 *   l1set TASK ATTR VALUE
 *   l1read TASK N CHANNELS FILL TIMEOUT
 *   l1write TASK N CHANNELS FILL TIMEOUT VALUE...   (N x CHANNELS values)
 *   create TASK | start TASK | stop TASK | clear TASK
 *   aivoltage TASK CHANNELS NAMES INPUTTYPE MIN MAX UNITS
 *   aicurrent TASK CHANNELS NAMES INPUTTYPE MIN MAX UNITS
 *   di TASK CHANNELS NAMES MASK
 *   mi TASK CHANNELS NAMES SOURCE MAXIMUM
 *   aovoltage TASK CHANNELS NAMES MIN MAX UNITS
 *   timing TASK DEVICEMODE RATE OPTION SAMPLEMODE SAMPLES
 *   digtrigger TASK SOURCE EDGE PRETRIGGER
 *   read TASK N CHANNELS FILL TIMEOUT
 *   write TASK N CHANNELS FILL WAVEOUT TIMEOUT VALUE...   (N x CHANNELS values)
 *   readsplit TASK N CHANNELS TIMEOUT TOTAL
 *                                    reads interleaved in calls of N rows (the
 *                                    last: what is left) with TIMEOUT each
 *                                    until TOTAL rows came (a call that gets
 *                                    nothing is repeated, for 60 s at most)
 *                                    and prints them all; "calls <count>"
 *                                    counts the calls that returned rows; rc
 *                                    the rows, or the first failure
 *   writeuntilgone TASK TIMEOUT      writes 0.0 to a one-channel output task
 *                                    (values not printed) until a write
 *                                    fails with other than a time-out, 100
 *                                    writes at most
 *   readsamples TASK N CHANNELS TIMEOUT TOTAL
 *                                    reads N rows a call (values not printed)
 *                                    until TOTAL rows came; -10033 is counted
 *                                    ("lost <count>") and the reads go on; rc
 *                                    TOTAL, the first other failure, or 0 when
 *                                    a read got nothing in time ("rows <n>")
 *   readtoend TASK SIZES CHANNELS TIMEOUT
 *                                    reads interleaved in calls whose row
 *                                    counts SIZES lists ("7,333": 7, 333, 7,
 *                                    ...), each reported as a step "read" with
 *                                    its values and "ms <elapsed>", until a
 *                                    call returns 0 or fails
 *   sleep MS                         waits MS milliseconds
 *   pause PID                        SIGSTOP to PID, then waits until every
 *                                    thread of it has stopped (rc 0, else -1)
 *   resume PID                       SIGCONT to PID
 *   hold                             prints "holding" and waits to be killed
 *   waitfile PATH                    waits until PATH exists (rc 0)
 *   timed STEP ...                   runs the step and prints "ms <elapsed>"
 *                                    (monotonic milliseconds) before its line
 */
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "qmdaq.h"

static char text[65536];

/* The start of a timed step; tv_sec < 0: the step is not timed. */
static struct timespec timed_since = {-1, 0};

static int report(const char* step, int rc)
{
    if (timed_since.tv_sec >= 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        printf("ms %ld\n",
               (long)((now.tv_sec - timed_since.tv_sec) * 1000L + (now.tv_nsec - timed_since.tv_nsec) / 1000000L));
        timed_since.tv_sec = -1;
    }
    printf("= %s %d %s\n", step, rc, QmDaqGetLastErrorInfo());
    fflush(stdout);
    return rc;
}

/* Whether every thread of the process is stopped. */
static int all_stopped(long pid)
{
    char path[64];
    int stopped = 1;
    struct dirent* e;
    DIR* d;
    snprintf(path, sizeof path, "/proc/%ld/task", pid);
    d = opendir(path);
    if (!d) return 0;
    while ((e = readdir(d)) != NULL) {
        char stat[512];
        FILE* f;
        size_t got;
        const char* end;
        if (e->d_name[0] == '.') continue;
        snprintf(stat, sizeof stat, "/proc/%ld/task/%s/stat", pid, e->d_name);
        f = fopen(stat, "r");
        if (!f) continue; /* the thread has ended */
        got = fread(stat, 1, sizeof stat - 1, f);
        fclose(f);
        stat[got] = 0;
        end = strrchr(stat, ')');
        if (!end || (end[2] != 'T' && end[2] != 't')) stopped = 0;
    }
    closedir(d);
    return stopped;
}

static int pause_process(long pid)
{
    int tries;
    if (kill((pid_t)pid, SIGSTOP) != 0) return -1;
    for (tries = 0; tries < 10000; ++tries) {
        struct timespec ms = {0, 1000000};
        if (all_stopped(pid)) return 0;
        nanosleep(&ms, NULL);
    }
    return -1;
}

static double* values(long count)
{
    double* v = (double*)calloc(count > 0 ? (size_t)count : 1u, sizeof(double));
    if (!v) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    return v;
}

static void print_values(const double* v, long count)
{
    long i;
    for (i = 0; i < count; ++i)
        printf("v %ld %a\n", i, v[i]);
}

/* Whether the device list names this device (-1: the list failed). */
static int listed(const char* name)
{
    static char addresses[65536];
    const size_t len = strlen(name);
    const char* p = text;
    if (QmDaqGetDevices(addresses, text, (int)sizeof text) < 0) return -1;
    while ((p = strstr(p, name)) != NULL) {
        if ((p == text || p[-1] == ',') && (p[len] == ',' || p[len] == '\0')) return 1;
        p += len;
    }
    return 0;
}

/* The number of arguments a step takes (a write takes more, counted there). */
static int arity(const char* step)
{
    static const struct {
        const char* name;
        int args;
    } steps[] = {{"devices", 0},   {"devicesize", 1},  {"adddevice", 1},      {"waitdevice", 2},    {"waitgone", 2},
                 {"channels", 1},  {"setattr", 3},     {"setchattr", 3},      {"tasks", 0},         {"getattr", 2},
                 {"getchattr", 2}, {"l1create", 1},    {"l1start", 1},        {"l1stop", 1},        {"l1clear", 1},
                 {"l1set", 3},     {"l1read", 5},      {"l1write", 5},        {"hold", 0},          {"create", 1},
                 {"start", 1},     {"stop", 1},        {"clear", 1},          {"aivoltage", 7},     {"aicurrent", 7},
                 {"di", 4},        {"mi", 5},          {"aovoltage", 6},      {"timing", 6},        {"digtrigger", 4},
                 {"read", 5},      {"write", 6},       {"waitfile", 1},       {"readuntilfail", 5}, {"pause", 1},
                 {"resume", 1},    {"readsamples", 5}, {"writeuntilgone", 2}, {"timed", 0},         {"readsplit", 5},
                 {"readtoend", 4}, {"sleep", 1}};
    size_t i;
    for (i = 0; i < sizeof steps / sizeof steps[0]; ++i)
        if (strcmp(steps[i].name, step) == 0) return steps[i].args;
    return -1;
}

int main(int argc, char** argv)
{
    int i = 1;
    while (i < argc) {
        const char* step = argv[i];
        const int n_args = arity(step);
        char** a = argv + i + 1;
        if (n_args < 0 || n_args > argc - i - 1) {
            fprintf(stderr, "bad step %s\n", step);
            return 2;
        }
        i += 1 + n_args;
        if (strcmp(step, "timed") == 0) {
            clock_gettime(CLOCK_MONOTONIC, &timed_since);
        } else if (strcmp(step, "devices") == 0) {
            static char addresses[65536];
            const int rc = QmDaqGetDevices(addresses, text, (int)sizeof text);
            if (rc >= 0) printf("names %s\naddresses %s\n", text, addresses);
            report(step, rc);
        } else if (strcmp(step, "devicesize") == 0) {
            static char addresses[65536];
            const int size = atoi(a[0]);
            if (size < 0 || size > (int)sizeof text) {
                fprintf(stderr, "devicesize: 0 to %d\n", (int)sizeof text);
                return 2;
            }
            report(step, QmDaqGetDevices(addresses, text, size));
        } else if (strcmp(step, "adddevice") == 0) {
            report(step, QmDaqAddDevice(a[0]));
        } else if (strcmp(step, "waitdevice") == 0 || strcmp(step, "waitgone") == 0) {
            const int want = strcmp(step, "waitdevice") == 0;
            int tries = atoi(a[1]) * 10, rc = -1;
            while (rc < 0 && tries-- > 0) {
                if (listed(a[0]) == want)
                    rc = 0;
                else {
                    const struct timespec pause_time = {0, 100000000L};
                    nanosleep(&pause_time, NULL);
                }
            }
            report(step, rc);
        } else if (strcmp(step, "channels") == 0) {
            const int rc = QmDaqGetChannels(a[0], text, (int)sizeof text);
            if (rc >= 0) printf("channels %s\n", text);
            report(step, rc);
        } else if (strcmp(step, "setattr") == 0) {
            report(step, QmDaqSetDeviceAttribute(a[0], a[1], a[2]));
        } else if (strcmp(step, "setchattr") == 0) {
            report(step, QmDaqSetChannelAttribute(a[0], a[1], a[2]));
        } else if (strcmp(step, "tasks") == 0) {
            const int rc = QmDaqGetTasks(text, (int)sizeof text);
            if (rc >= 0) printf("tasks %s\n", text);
            report(step, rc);
        } else if (strcmp(step, "getattr") == 0) {
            const int rc = QmDaqGetDeviceAttribute(a[0], a[1], text, (int)sizeof text);
            if (rc >= 0) printf("value %s\n", text);
            report(step, rc);
        } else if (strcmp(step, "getchattr") == 0) {
            const int rc = QmDaqGetChannelAttribute(a[0], a[1], text, (int)sizeof text);
            if (rc >= 0) printf("value %s\n", text);
            report(step, rc);
        } else if (strcmp(step, "l1create") == 0) {
            report(step, QmDaqL1CreateTask(a[0]));
        } else if (strcmp(step, "l1start") == 0) {
            report(step, QmDaqL1StartTask(a[0]));
        } else if (strcmp(step, "l1stop") == 0) {
            report(step, QmDaqL1StopTask(a[0]));
        } else if (strcmp(step, "l1clear") == 0) {
            report(step, QmDaqL1ClearTask(a[0]));
        } else if (strcmp(step, "l1set") == 0) {
            report(step, QmDaqL1SetTaskAttribute(a[0], a[1], a[2]));
        } else if (strcmp(step, "l1read") == 0) {
            const int n = atoi(a[1]);
            const int channels = atoi(a[2]);
            double* v = values((long)n * channels);
            const int rc = QmDaqL1GetTaskData(a[0], v, n, atoi(a[3]), atof(a[4]));
            if (rc > 0) print_values(v, (long)rc * channels);
            report(step, rc);
            free(v);
        } else if (strcmp(step, "l1write") == 0) {
            const int n = atoi(a[1]);
            const int channels = atoi(a[2]);
            const long count = (long)n * channels;
            double* v = values(count);
            long k;
            if (count < 0 || i + count > argc) {
                fprintf(stderr, "l1write: %ld values wanted\n", count);
                return 2;
            }
            for (k = 0; k < count; ++k)
                v[k] = strtod(argv[i + k], NULL);
            i += (int)count;
            report(step, QmDaqL1SetTaskData(a[0], v, n, atoi(a[3]), atof(a[4])));
            free(v);
        } else if (strcmp(step, "create") == 0) {
            report(step, QmDaqCreateTask(a[0]));
        } else if (strcmp(step, "start") == 0) {
            report(step, QmDaqStartTask(a[0]));
        } else if (strcmp(step, "stop") == 0) {
            report(step, QmDaqStopTask(a[0]));
        } else if (strcmp(step, "clear") == 0) {
            report(step, QmDaqClearTask(a[0]));
        } else if (strcmp(step, "aivoltage") == 0) {
            report(step, QmDaqCreateAIVoltageChan(a[0], a[1], a[2], atoi(a[3]), strtod(a[4], NULL), strtod(a[5], NULL),
                                                  atoi(a[6]), ""));
        } else if (strcmp(step, "aicurrent") == 0) {
            report(step, QmDaqCreateAICurrentChan(a[0], a[1], a[2], atoi(a[3]), strtod(a[4], NULL), strtod(a[5], NULL),
                                                  atoi(a[6]), ""));
        } else if (strcmp(step, "di") == 0) {
            report(step, QmDaqCreateDIChan(a[0], a[1], a[2], (int)strtol(a[3], NULL, 0)));
        } else if (strcmp(step, "mi") == 0) {
            report(step, QmDaqCreateMIChan(a[0], a[1], a[2], a[3], atoi(a[4])));
        } else if (strcmp(step, "aovoltage") == 0) {
            report(step,
                   QmDaqCreateAOVoltageChan(a[0], a[1], a[2], strtod(a[3], NULL), strtod(a[4], NULL), atoi(a[5]), ""));
        } else if (strcmp(step, "timing") == 0) {
            report(step,
                   QmDaqCfgSampClkTiming(a[0], atoi(a[1]), strtod(a[2], NULL), atoi(a[3]), atoi(a[4]), atoi(a[5])));
        } else if (strcmp(step, "digtrigger") == 0) {
            report(step, QmDaqCfgDigEdgeRefTrig(a[0], a[1], atoi(a[2]), atoi(a[3])));
        } else if (strcmp(step, "read") == 0) {
            const int n = atoi(a[1]);
            const int channels = atoi(a[2]);
            double* v = values((long)n * channels);
            const int rc = QmDaqGetTaskData(a[0], v, n, atoi(a[3]), atof(a[4]));
            if (rc > 0) print_values(v, (long)rc * channels);
            report(step, rc);
            free(v);
        } else if (strcmp(step, "write") == 0) {
            const int n = atoi(a[1]);
            const int channels = atoi(a[2]);
            const long count = (long)n * channels;
            double* v = values(count);
            long k;
            if (count < 0 || i + count > argc) {
                fprintf(stderr, "write: %ld values wanted\n", count);
                return 2;
            }
            for (k = 0; k < count; ++k)
                v[k] = strtod(argv[i + k], NULL);
            i += (int)count;
            report(step, QmDaqSetTaskData(a[0], v, n, atoi(a[3]), atoi(a[4]), atof(a[5])));
            free(v);
        } else if (strcmp(step, "readuntilfail") == 0) {
            /* Reads (values not printed) until a read fails, 100 reads at most. */
            const int n = atoi(a[1]);
            const int channels = atoi(a[2]);
            double* v = values((long)n * channels);
            int rc = 0, reads = 0;
            while (rc >= 0 && reads++ < 100)
                rc = QmDaqGetTaskData(a[0], v, n, atoi(a[3]), atof(a[4]));
            report(step, rc);
            free(v);
        } else if (strcmp(step, "readsplit") == 0) {
            const int n = atoi(a[1]);
            const int channels = atoi(a[2]);
            const long total = atol(a[4]);
            double* v = values(total * channels + (long)n * channels);
            long rows = 0, calls = 0;
            int rc = 0;
            const time_t give_up = time(NULL) + 60;
            while (rows < total) {
                const int want = total - rows < n ? (int)(total - rows) : n;
                rc = QmDaqGetTaskData(a[0], v + rows * channels, want, 0, atof(a[3]));
                if (rc < 0) break;
                if (rc > 0) {
                    rows += rc;
                    ++calls;
                } else if (time(NULL) > give_up) {
                    break;
                }
            }
            print_values(v, rows * channels);
            printf("calls %ld\n", calls);
            report(step, rc < 0 ? rc : (int)rows);
            free(v);
        } else if (strcmp(step, "writeuntilgone") == 0) {
            double v = 0.0;
            int rc = 0, writes = 0;
            while ((rc >= 0 || rc == -10026 || rc == -10030) && writes++ < 100)
                rc = QmDaqSetTaskData(a[0], &v, 1, 0, 1, atof(a[1]));
            report(step, rc);
        } else if (strcmp(step, "readsamples") == 0) {
            const int n = atoi(a[1]);
            const int channels = atoi(a[2]);
            const long total = atol(a[4]);
            double* v = values((long)n * channels);
            long rows = 0, lost = 0;
            int rc = 0;
            while (rows < total) {
                rc = QmDaqGetTaskData(a[0], v, n, 0, atof(a[3]));
                if (rc == -10033)
                    ++lost;
                else if (rc <= 0)
                    break;
                else
                    rows += rc;
            }
            printf("lost %ld\nrows %ld\n", lost, rows);
            report(step, rc < 0 && rc != -10033 ? rc : (int)rows);
            free(v);
        } else if (strcmp(step, "readtoend") == 0) {
            int sizes[64], count = 0, most = 1, call, rc;
            const int channels = atoi(a[2]);
            const char* p = a[1];
            double* v;
            while (*p && count < 64) {
                char* end;
                const long size = strtol(p, &end, 10);
                if (end == p || size <= 0) {
                    fprintf(stderr, "readtoend: sizes like 7,333\n");
                    return 2;
                }
                sizes[count++] = (int)size;
                if (size > most) most = (int)size;
                p = *end == ',' ? end + 1 : end;
            }
            if (count == 0) {
                fprintf(stderr, "readtoend: no size\n");
                return 2;
            }
            v = values((long)most * channels);
            for (call = 0;; ++call) {
                clock_gettime(CLOCK_MONOTONIC, &timed_since);
                rc = QmDaqGetTaskData(a[0], v, sizes[call % count], 0, atof(a[3]));
                if (rc > 0) print_values(v, (long)rc * channels);
                report("read", rc);
                if (rc <= 0) break;
            }
            free(v);
        } else if (strcmp(step, "sleep") == 0) {
            const long ms = atol(a[0]);
            struct timespec pause_time;
            pause_time.tv_sec = ms / 1000;
            pause_time.tv_nsec = (ms % 1000) * 1000000L;
            nanosleep(&pause_time, NULL);
            report(step, 0);
        } else if (strcmp(step, "waitfile") == 0) {
            /* Says so, then waits until the file exists. */
            printf("waiting\n");
            fflush(stdout);
            while (access(a[0], F_OK) != 0) {
                const struct timespec pause_time = {0, 10000000L};
                nanosleep(&pause_time, NULL);
            }
            report(step, 0);
        } else if (strcmp(step, "pause") == 0) {
            report(step, pause_process(atol(a[0])));
        } else if (strcmp(step, "resume") == 0) {
            report(step, kill((pid_t)atol(a[0]), SIGCONT) == 0 ? 0 : -1);
        } else if (strcmp(step, "hold") == 0) {
            printf("holding\n");
            fflush(stdout);
            for (;;)
                pause();
        }
    }
    return 0;
}
