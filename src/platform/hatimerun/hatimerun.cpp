// hatimerun - run a program under a time limit.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "timed_run.h"

namespace {

// The numbers come from the constants timed_run uses, so the help stays in step with them.
void usage(FILE *out)
{
    fprintf(out,
            "usage: hatimerun -t SECONDS PROGRAM [ARGS...]\n"
            "       hatimerun --help | --version\n"
            "\n"
            "Runs PROGRAM with ARGS in a process group of its own. When SECONDS\n"
            "(a whole number, at least 1) pass before PROGRAM ends, the whole group\n"
            "gets SIGTERM, and SIGKILL %d seconds later. SIGTERM, SIGINT, SIGHUP and\n"
            "SIGQUIT sent to hatimerun are passed on to the group. PROGRAM is\n"
            "searched in PATH when it holds no '/'.\n"
            "\n"
            "Exit status:\n"
            "  the exit status of PROGRAM when it ended in time by itself\n"
            "  128+N  PROGRAM was ended in time by signal N\n"
            "  %d     PROGRAM ran out of time and its group was ended\n"
            "  %d     usage error, or hatimerun could not start PROGRAM (fork)\n"
            "  %d    PROGRAM exists but cannot be executed\n"
            "  %d    PROGRAM was not found\n",
            hr::kGraceSeconds, hr::kExitTimedOut, hr::kExitFailure, hr::kExitCannotExec,
            hr::kExitNotFound);
}

// Accepts 1 to INT_MAX / 1000 (2147483) and leaves *seconds untouched on failure.
bool parse_seconds(const char *text, int *seconds)
{
    // strtol reports overflow through errno but never clears it.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // end == text catches an empty argument, *end a tail as in "10s". The upper bound keeps
    // timed_run's seconds * 1000 within an int.
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > INT_MAX / 1000)
        return false;
    *seconds = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Only when alone: in "-t 5 prog --help" the word belongs to prog.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("hatimerun (zrcluster) %s\n", ZR_VERSION);
        return 0;
    }
    int seconds = 0;
    bool have_seconds = false;
    int opt;
    // '+': options end at PROGRAM; its own options are its business.
    while ((opt = getopt(argc, argv, "+t:")) != -1) {
        if (opt != 't' || !parse_seconds(optarg, &seconds)) {
            // For an unknown option or a missing value getopt has already printed its own message.
            if (opt == 't')
                fprintf(stderr, "hatimerun: bad time limit: %s\n", optarg);
            usage(stderr);
            return hr::kExitFailure;
        }
        have_seconds = true;
    }
    // optind is the first word getopt did not take; at argc there is none left.
    if (!have_seconds || optind >= argc) {
        fprintf(stderr, "hatimerun: %s\n",
                have_seconds ? "no program given" : "-t SECONDS is required");
        usage(stderr);
        return hr::kExitFailure;
    }
    // For "-t 5 ls -l" optind is 3, so the program gets "ls" and "-l". The null pointer that ends
    // argv also ends this tail, and timed_run's loop stops there.
    return hr::timed_run(seconds, argv + optind);
}
