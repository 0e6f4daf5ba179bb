// Reads a decimal number from a command-line argument.
#ifndef FLOCKGATE_NUMBER_READER_H
#define FLOCKGATE_NUMBER_READER_H

#include <stdint.h>

// Reads like "%d": skips leading white space, takes an optional sign and
// decimal digits and ignores whatever follows. A number outside the 32-bit
// range saturates to the nearest limit instead of wrapping. Returns 1 and
// stores the number, or returns 0 and leaves *value alone when the text
// holds no leading number.
int read_int32(const char *text, int32_t *value);

#endif
