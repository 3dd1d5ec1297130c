// Module-level state shared by the steps of one run, and the error helper.
#include "macinc.h"

#include <cstring>

unsigned char buf[20];
FILE *fi;
FILE *fo;

const char counter_name[] = "MAC.DAT";
const char *file_name = counter_name;

int fail(int status, const char *reason, int error)
{
    if (error)
        (void)fprintf(stderr, "macinc: %s: %s: %s\n", file_name, reason, strerror(error));
    else
        (void)fprintf(stderr, "macinc: %s: %s\n", file_name, reason);
    return status;
}
