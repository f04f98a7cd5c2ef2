/* wakeup: how late a sleeping thread wakes up on this machine, for the two sleeps of a paced
 * round trip: one byte's wire time at 921600 baud (10.85 us) and one 1029-byte packet's plus the
 * reply's (11.18 ms). Prints "short_us long_us", the median overshoot of each, in microseconds.
 * A paced stop-and-wait exchange pays such a delay on every wake-up of every round trip. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { kShortRuns = 200, kLongRuns = 40 };

static long long NowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int Compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double MedianOvershootUs(long long sleepNs, int runs) {
    double late[kShortRuns];
    for (int i = 0; i < runs; ++i) {
        const long long due = NowNs() + sleepNs;
        const struct timespec ts = {(time_t)(due / 1000000000LL), (long)(due % 1000000000LL)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
        late[i] = (double)(NowNs() - due) / 1000.0;
    }
    qsort(late, (size_t)runs, sizeof late[0], Compare);
    return late[runs / 2];
}

int main(void) {
    const long long byteNs = 10LL * 1000000000LL / 921600;
    const long long packetNs = 1030LL * 10LL * 1000000000LL / 921600;
    const double shortUs = MedianOvershootUs(byteNs, kShortRuns);
    const double longUs = MedianOvershootUs(packetNs, kLongRuns);
    printf("%.1f %.1f\n", shortUs, longUs);
    return 0;
}
