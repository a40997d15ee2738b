/* A C99 program against qmdaq.h and libqmdaq.so: the header compiles as
 * plain C and a refused call comes back as a code, not a crash. */
#include <stdio.h>

#include "qmdaq.h"

int main(void)
{
    double data[4] = {0.0, 0.0, 0.0, 0.0};
    int rc = QmDaqL1CreateTask("bad/name");
    if (rc != -10022) {
        printf("QmDaqL1CreateTask(\"bad/name\") gave %d\n", rc);
        return 1;
    }
    rc = QmDaqL1GetTaskData(NULL, data, 1, QMDAQ_FILL_INTERLEAVED, 0.0);
    if (rc != -10022) {
        printf("QmDaqL1GetTaskData(NULL, ...) gave %d\n", rc);
        return 1;
    }
    rc = QmDaqL1GetTaskData("never", data, 1, 7, 0.0);
    if (rc != -10025) {
        printf("fill mode 7 gave %d\n", rc);
        return 1;
    }
    printf("ok\n");
    return 0;
}
