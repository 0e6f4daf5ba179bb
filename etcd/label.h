// Who a participant is, for people: its label, written beside its arrival,
// and the way any label read back from etcd is printed.
#ifndef FLOCKGATE_ETCD_LABEL_H
#define FLOCKGATE_ETCD_LABEL_H

#include <cstddef>
#include <cstdint>
#include <string>

// The longest label: room for a CI job's name, and little for each of many
// arrivals to carry.
constexpr size_t max_label_bytes = 128;

// HOST:PID, the label of a participant not given one.
std::string default_label();

// The value of label/ID: the wall-clock time of the arrival in Unix
// milliseconds, a space, the label.
std::string label_record(int64_t arrived_unix_ms, const std::string &label);

// Reads a value of label/ID back; false where it is not one.
bool read_label_record(const std::string &value, int64_t &arrived_unix_ms, std::string &label);

// The text as it may reach a terminal: whatever another participant wrote,
// cut to max_label_bytes, with every control character (C0, DEL, C1) and
// every byte that is not UTF-8 shown as '?'.
std::string printable(const std::string &text);

#endif
