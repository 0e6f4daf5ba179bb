#include "number_reader.h"

#include <stdlib.h>

// strtoll skips the C locale's white space and takes the sign and digits as
// "%d" does; what it reads beyond 32 bits is clamped to the nearest limit.
int read_int32(const char *text, int32_t *value) {
    char *end = nullptr;
    long long number = strtoll(text, &end, 10);
    if (end == text) {
        return 0;
    }
    if (number > INT32_MAX) {
        number = INT32_MAX;
    } else if (number < INT32_MIN) {
        number = INT32_MIN;
    }
    *value = static_cast<int32_t>(number);
    return 1;
}
