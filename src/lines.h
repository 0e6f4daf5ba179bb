// The lines a participant prints on standard output.
//
// These texts are a fixed contract: scripts match them word for word, and
// flockgate-etcd prints the same ones so that either command can stand in
// for the other. Their odd words ("sem_timewait", "the left", "succeed") are
// part of that contract; do not correct them.
#ifndef FLOCKGATE_LINES_H
#define FLOCKGATE_LINES_H

#include <stdint.h>

extern const char line_usage[];
extern const char line_succeed[];
extern const char line_failed[];
extern const char line_below_two[];
extern const char line_time_out[];
extern const char line_wait_error[];
extern const char line_open_failed[];
extern const char line_post_failed[];
extern const char line_getvalue_failed[];
extern const char line_clock_error[];

// Prints one of the lines above, followed by a newline.
void print_line(const char *line);

// "N processes have arrived, waiting for the left M", M = n - arrived (it
// goes negative when more than n have arrived).
void print_progress(int32_t arrived, int32_t n);

#endif
