// Module-level state shared by the steps of one run, and the error helper.
#include "macinc.h"

unsigned char buf[20];
FILE *fi;
FILE *fo;

const char counter_name[] = "MAC.DAT";

int fail(int status, const char *reason)
{
    (void)fprintf(stderr, "macinc: %s: %s\n", counter_name, reason);
    return status;
}
