// Makes and reads semaphore states for the tests, built for the same target
// and libc as the command, so that both see the same semaphores.
#include <fcntl.h>
#include <limits.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

int usage() {
    fputs("usage: semtool libc | max | create NAME VALUE | value NAME\n", stderr);
    return 2;
}

// Creates a semaphore that must not exist yet, with the given value.
int create(const char *name, const char *value_text) {
    unsigned long initial = strtoul(value_text, nullptr, 10);
    sem_t *sem = sem_open(name, O_CREAT | O_EXCL | O_RDWR, 0644, static_cast<unsigned>(initial));
    if (sem == SEM_FAILED) {
        perror("semtool: sem_open");
        return 1;
    }
    return 0;
}

// Prints the value of an existing semaphore; fails if the name is absent.
int value(const char *name) {
    sem_t *sem = sem_open(name, O_RDWR);
    int current = 0;
    if (sem == SEM_FAILED || sem_getvalue(sem, &current) == -1) {
        return 1;
    }
    printf("%d\n", current);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "libc") == 0) {
#ifdef __GLIBC__
        puts("glibc");
#else
        puts("musl");
#endif
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "max") == 0) {
        printf("%d\n", SEM_VALUE_MAX);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "create") == 0) {
        return create(argv[2], argv[3]);
    }
    if (argc == 3 && strcmp(argv[1], "value") == 0) {
        return value(argv[2]);
    }
    return usage();
}
