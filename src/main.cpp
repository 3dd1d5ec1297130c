// One run: read the address, add one, write it back. Arguments are ignored.
// A run that lost its lock before it could replace the counter has handed
// out nothing, and starts again from the lock.
#include "macinc.h"

int main()
{
    for (;;) {
        if (int status = read_address())
            return status;
        increment_address();
        if (int status = write_address(); status != start_again)
            return status;
    }
}
