// Standard output written as each line happens, without ever holding up
// the participant: a line that the pipe or terminal cannot take now waits
// in memory, and goes out with the next line or at the end. Standard error
// goes the same way, so that a cause nobody reads holds up no step either.
#ifndef FLOCKGATE_ETCD_OUTPUT_H
#define FLOCKGATE_ETCD_OUTPUT_H

// Routes stdout (print_line() and the others) and stderr through the
// writer: each line leaves when its newline is printed. Call it first.
void write_lines_as_they_happen();

// Writes out what is still held, waiting for the reader as long as it
// takes (a participant's guard bounds it): for the end, once nothing of the
// barrier is left to do.
void deliver_held_lines();

// 0 while every line written so far went out; else errno of the write that
// failed (a full disk, a reader gone), from which on they were dropped.
int lines_lost();

// What the lines said so far, as the handlers of guard.h need to know to
// finish them: nothing yet but the progress line, a failure's line, or the
// outcome too.
enum class Said { no_failure, failure, outcome };

// From a signal handler that ends the process: the other threads write
// nothing more, once a write under way has ended; returns what the lines
// said. write_last_lines() and write_last_cause() take over too.
Said take_over_lines();

// From a signal handler: writes out what is held and then `lines` (text
// with newlines), giving a reader that does not take them about a second;
// async-signal-safe.
void write_last_lines(const char *lines);

// From a signal handler: writes out what stderr holds and then `text`, as
// far as they go without waiting; async-signal-safe.
void write_last_cause(const char *text);

#endif
