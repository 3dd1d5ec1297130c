// Adds one to the twelve hexadecimal digits at the front of buf, in place.
#include "macinc.h"

// Digits are stepped as characters, never as a number, so that bytes that
// are no upper-case hex digit get the same defined result every run: they
// are stepped until they land on a stopping value ('1' to '9', 'B' to 'F',
// or ':' turned into 'A'), and only a digit passing 'F' carries leftwards.
void increment_address()
{
    for (short i = 11; i >= 0;) {
        unsigned char c = ++buf[i];
        if ((c > '0' && c < ':') || (c > 'A' && c < 'G'))
            return;
        if (c == ':') {
            buf[i] = 'A';
            return;
        }
        if (c == 'G') {
            buf[i] = '0';
            --i;
        }
    }
}
