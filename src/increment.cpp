// Adds one to the twelve hexadecimal digits at the front of a token.
#include "counter_text.h"

// Digits are stepped as characters, never as a number, so that bytes that
// are no upper-case hex digit get the same defined result every run: they
// are stepped until they land on a stopping value ('1' to '9', 'B' to 'F',
// or ':' turned into 'A'), and only a digit passing 'F' carries leftwards.
void increment_address(unsigned char *token)
{
    for (short i = field_size - 1; i >= 0;) {
        unsigned char c = ++token[i];
        if ((c > '0' && c < ':') || (c > 'A' && c < 'G'))
            return;
        if (c == ':') {
            token[i] = 'A';
            return;
        }
        if (c == 'G') {
            token[i] = '0';
            --i;
        }
    }
}
