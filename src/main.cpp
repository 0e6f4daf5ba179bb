// flockgate <process num> <wait_timeout>: waits until <process num>
// participants have arrived, or fails after <wait_timeout> seconds.
#include <signal.h>

#include "barrier.h"
#include "lines.h"
#include "number_reader.h"

int main(int argc, char **argv) {
    // A write to a pipe nobody reads, or to a file past RLIMIT_FSIZE, must
    // not kill a participant in the middle of an episode: the line is lost,
    // the barrier and status are not.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    if (argc != 3) {
        // Status 0 on purpose: scripts rely on it.
        print_line(line_usage);
        return 0;
    }

    // An argument without a leading number leaves the value at 0.
    int32_t process_num = 0;
    read_int32(argv[1], &process_num);
    read_int32(argv[2], &wait_timeout);

    if (sync_wait(process_num) < 0) {
        print_line(line_failed);
        remove_semaphore_names();
        return 1;
    }
    print_line(line_succeed);
    return 0;
}
