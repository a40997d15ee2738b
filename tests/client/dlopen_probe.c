/* Loads libqmdaq.so, calls one export, unloads it and goes on: prints the
 * export's code, "alive" and returns 3. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("dlopen failed: %s\n", dlerror());
        return 2;
    }
    int (*add_device)(const char*) = (int (*)(const char*))dlsym(lib, "QmDaqAddDevice");
    const char* (*last_error)(void) = (const char* (*)(void))dlsym(lib, "QmDaqGetLastErrorInfo");
    if (!add_device || !last_error) return 2;
    const int code = add_device("not an address");
    printf("%d %s\n", code, last_error());
    fflush(stdout);
    dlclose(lib);
    printf("alive\n");
    fflush(stdout);
    return 3;
}
