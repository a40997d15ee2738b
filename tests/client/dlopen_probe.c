/* Loads libqmdaq.so, calls one export, unloads it and goes on: prints the
 * export's code and text, "alive" and returns 3. The export is
 * QmDaqAddDevice("not an address"), or with "devices" as the second argument
 * QmDaqGetDevices, with "create" QmDaqCreateTask("probe"), which wait for the
 * daemon; then the call's time in milliseconds follows its text on a line of
 * its own. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

static long Milliseconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const int devices = argc > 2 && strcmp(argv[2], "devices") == 0;
    const int create = argc > 2 && strcmp(argv[2], "create") == 0;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("dlopen failed: %s\n", dlerror());
        return 2;
    }
    int (*add_device)(const char*) = (int (*)(const char*))dlsym(lib, "QmDaqAddDevice");
    int (*get_devices)(char*, char*, int) = (int (*)(char*, char*, int))dlsym(lib, "QmDaqGetDevices");
    int (*create_task)(const char*) = (int (*)(const char*))dlsym(lib, "QmDaqCreateTask");
    const char* (*last_error)(void) = (const char* (*)(void))dlsym(lib, "QmDaqGetLastErrorInfo");
    if (!add_device || !get_devices || !create_task || !last_error) return 2;
    const long start = Milliseconds();
    const int code = devices  ? get_devices(NULL, NULL, 0)
                     : create ? create_task("probe")
                              : add_device("not an address");
    const long took = Milliseconds() - start;
    printf("%d %s\n", code, last_error());
    if (devices || create) printf("%ld ms\n", took);
    fflush(stdout);
    dlclose(lib);
    printf("alive\n");
    fflush(stdout);
    return 3;
}
