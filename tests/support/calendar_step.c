/* The system's calendar clock, stepped as NTP or a person steps it, for the tests of the waits:
 * clock_gettime (CLOCK_REALTIME and its coarse form), gettimeofday and time() give the real
 * time plus an offset; every other clock is left alone. Linked into a test program, it is
 * stepped by calendar_step(); preloaded (LD_PRELOAD) into a program that a test starts, its
 * offset is the 64-bit count of seconds in the file that KESTRIX_TEST_CALENDAR names, which the
 * test rewrites while the program runs. The real clocks are asked by system call, so that no
 * other definition of these functions is needed. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/calendar_step.h"

static _Atomic int64_t g_stepSeconds;
static volatile const int64_t* g_mapped;
static atomic_int g_looked;

static int64_t OffsetSeconds(void) {
    if (!atomic_exchange(&g_looked, 1)) {
        const char* path = getenv("KESTRIX_TEST_CALENDAR");
        const int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
        if (fd >= 0) {
            void* map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
            if (map != MAP_FAILED) g_mapped = (volatile const int64_t*)map;
            close(fd);
        }
    }
    return atomic_load(&g_stepSeconds) + (g_mapped ? *g_mapped : 0);
}

void calendar_step(int64_t seconds) {
    atomic_fetch_add(&g_stepSeconds, seconds);
}

int clock_gettime(clockid_t id, struct timespec* now) {
    const long failed = syscall(SYS_clock_gettime, id, now);
    if (failed == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        now->tv_sec += (time_t)OffsetSeconds();
    return (int)failed;
}

int gettimeofday(struct timeval* restrict now, void* restrict zone) {
    (void)zone;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

time_t time(time_t* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out) *out = ts.tv_sec;
    return ts.tv_sec;
}
