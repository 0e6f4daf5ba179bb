#include "number_reader.h"

namespace {

// The white space of the C locale, as "%d" skips it.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

int read_int32(const char *text, int32_t *value) {
    const char *p = text;
    while (is_space(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (!is_digit(*p)) {
        return 0;
    }
    // Accumulate the magnitude, stopping once it passes the limit so that
    // any number of further digits cannot overflow.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    int64_t magnitude = 0;
    for (; is_digit(*p); ++p) {
        if (magnitude <= limit) {
            magnitude = magnitude * 10 + (*p - '0');
        }
    }
    if (magnitude > limit) {
        magnitude = limit;
    }
    *value = static_cast<int32_t>(negative ? -magnitude : magnitude);
    return 1;
}
