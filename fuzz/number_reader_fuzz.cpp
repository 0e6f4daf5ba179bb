// libFuzzer target: read_int32 (strtoll with clamping) against an oracle
// written another way, digit by digit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "number_reader.h"

namespace {

// The white space of the C locale, as "%d" skips it.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the reader must give: "%d" without the undefined wrap-around.
int reference_read(const char *text, int32_t *value) {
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

} // namespace

// libFuzzer calls the target by this name.
// NOLINTNEXTLINE(readability-identifier-naming)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char text[4096];
    size_t length = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, length);
    text[length] = '\0';

    int32_t got = 12345;
    int32_t want = 12345;
    int got_read = read_int32(text, &got);
    int want_read = reference_read(text, &want);
    if (got_read != want_read || got != want) {
        abort();
    }
    return 0;
}
