// libFuzzer target: read_int32 against a reference reading, strtoll with
// saturation to the 32-bit range.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "number_reader.h"

namespace {

// What the reader must give: "%d" without the undefined wrap-around.
int reference_read(const char *text, int32_t *value) {
    char *end = nullptr;
    long long number = strtoll(text, &end, 10);
    // No number: strtoll leaves end at the start.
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

} // namespace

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
