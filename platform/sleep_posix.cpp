// The sleep on POSIX systems, in a file of its own: a test program may link its own SleepMs in
// place of this one (the handshake fuzzer delivers its device's bytes there).
#include "platform/platform.h"

#include <cerrno>
#include <ctime>

namespace platform {

namespace {

const unsigned kMsPerSecond = 1000;
const long kNsPerMs = 1000000;

} // namespace

void SleepMs(unsigned ms) {
    timespec left{static_cast<time_t>(ms / kMsPerSecond), (ms % kMsPerSecond) * kNsPerMs};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace platform
