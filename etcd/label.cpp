/*
 * Builds the value stored beside a participant's arrival, parses it back, and makes such text fit
 * to print. The reader checks only the form of the time and hands the label back raw, so it has to
 * pass through printable() before it is shown.
 */
#include "label.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

std::string default_label() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        host[0] = '?';
        host[1] = '\0';
    }
    // A cut drops bytes from the front, so that the pid at the end survives.
    std::string label = std::string(host) + ":" + std::to_string(getpid());
    // A host name is at most 64 bytes on Linux; cut all the same.
    return label.size() <= max_label_bytes ? label : label.substr(label.size() - max_label_bytes);
}

std::string label_record(int64_t arrived_unix_ms, const std::string &label) {
    return std::to_string(arrived_unix_ms) + " " + label;
}

bool read_label_record(const std::string &value, int64_t &arrived_unix_ms, std::string &label) {
    size_t space = value.find(' ');
    // Only digits may precede the first space, at most 18 of them: the largest int64_t has 19, so
    // strtoll() cannot overflow.
    if (space == 0 || space == std::string::npos || space > 18 ||
        value.find_first_not_of("0123456789") != space) {
        return false;
    }
    arrived_unix_ms = std::strtoll(value.c_str(), nullptr, 10);
    label = value.substr(space + 1);
    return true;
}

namespace {

// The length of the UTF-8 sequence at text[at] of a printable character, 0
// where it is not one (a control character, or not UTF-8).
size_t printable_sequence(const std::string &text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    if (lead >= 0x20 && lead < 0x7f) {
        return 1;
    }
    size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                    : lead >= 0xe0 && lead <= 0xef ? 3
                    : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                   : 0;
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    // The mask keeps the lead byte's payload bits: 0x1f for two bytes, 0x0f for three, 0x07 for
    // four.
    uint32_t code = lead & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(at + i) & 0x3f);
    }
    // Indexed by length, the smallest code that needs that many bytes: E0 80 80 decodes to 0,
    // below 0x800, and is refused.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    bool overlong = code < least[length];
    bool c1_control = code >= 0x80 && code <= 0x9f;
    bool surrogate = code >= 0xd800 && code <= 0xdfff;
    return overlong || c1_control || surrogate || code > 0x10ffff ? 0 : length;
}

} // namespace

std::string printable(const std::string &text) {
    std::string shown;
    size_t end = std::min(text.size(), max_label_bytes);
    for (size_t at = 0; at < end;) {
        size_t length = printable_sequence(text, at);
        // A sequence that straddles the cut becomes a single '?', so the result never exceeds
        // max_label_bytes.
        if (length == 0 || at + length > end) {
            shown += '?';
            at += length == 0 ? 1 : length;
        } else {
            shown.append(text, at, length);
            at += length;
        }
    }
    return shown;
}
