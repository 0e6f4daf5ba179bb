#include "lines.h"

#include <stdio.h>

const char line_usage[] = "Usage: flockgate <process num> <wait_timeout>";
const char line_succeed[] = "Processes sync succeed.";
const char line_failed[] = "Processes sync failed.";
const char line_below_two[] = "sync_wait: number of processes should be larger than 1";
const char line_time_out[] = "sync_wait: sem_timewait time out";
const char line_wait_error[] = "sync_wait: sem_timewait error";
const char line_open_failed[] = "sync_wait: sem_open failed";
const char line_post_failed[] = "sync_wait: sem_post failed";
const char line_getvalue_failed[] = "sync_wait: sem_getvalue failed";
const char line_clock_error[] = "clock_gettime error";

// Not flushed: where stdout is a pipe or a file the line shows when the
// buffer is next written out, at the latest when the process ends.
void print_line(const char *line) { puts(line); }

void print_progress(int32_t arrived, int32_t n) {
    printf("%d processes have arrived, waiting for the left %d\n", arrived, n - arrived);
}
