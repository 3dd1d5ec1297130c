// One run: read the address, add one, write it back. Arguments are ignored.
#include "macinc.h"

int main()
{
    if (int status = read_address())
        return status;
    increment_address();
    return write_address();
}
