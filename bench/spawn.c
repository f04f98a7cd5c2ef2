/* spawn: runs one program and writes what it cost: wall time from fork to exit, its user and
 * system CPU time and its peak resident memory, as seen by wait4.
 *
 *   spawn RESULT_FILE PROGRAM [ARG...]
 *
 * RESULT_FILE gets one line: "start_ns wall_s user_s sys_s maxrss_kib exit_code". start_ns is
 * CLOCK_MONOTONIC, the clock of Python's time.monotonic_ns(), so a caller can place the lines it
 * reads from the program on the same time line.
 *
 * Why a launcher of its own: Linux keeps the peak RSS of a process across exec, so a program
 * forked from a Python interpreter reports at least the interpreter's resident size. Forked from
 * this small program, it reports its own. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile pid_t g_child = 0;

/* A stop request for the launcher is one for the program it runs. */
static void Forward(int sig) {
    if (g_child > 0) kill(g_child, sig);
}

static double Seconds(struct timeval tv) {
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static long long NowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fputs("usage: spawn RESULT_FILE PROGRAM [ARG...]\n", stderr);
        return 64;
    }
    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 64;
    }
    const long long start = NowNs();
    const pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 64;
    }
    if (pid == 0) {
        fclose(out);
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    g_child = pid;
    struct sigaction sa = {0};
    sa.sa_handler = Forward;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    int status = 0;
    struct rusage ru;
    pid_t got;
    while ((got = wait4(pid, &status, 0, &ru)) < 0 && errno == EINTR) {
    }
    if (got != pid) {
        perror("wait4");
        return 64;
    }
    const long long end = NowNs();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(out, "%lld %.6f %.6f %.6f %ld %d\n", start, (double)(end - start) / 1e9,
            Seconds(ru.ru_utime), Seconds(ru.ru_stime), ru.ru_maxrss, code);
    return fclose(out) == 0 ? code : 64;
}
