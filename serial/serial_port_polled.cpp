// ReadByte where reads poll for input: read what is queued, else sleep in the port's wait until a
// byte comes, the device goes, a cancel, or the whole-second time-out.
#include "serial/serial_port_polled.h"

#include "platform/platform.h"
#include "serial/serial_port.h"

namespace {

// The time-out comes when the whole-second clock has advanced by more than `seconds`, that is
// when second t0 + seconds + 1 begins; one wait lasts until then, at least 1 ms and at most
// kCancelCheckMs, so that a cancel is seen.
int WaitSliceMs(int64_t t0, int seconds) {
    const int64_t left = (t0 + seconds + 1) * 1000 - platform::TimeMilliseconds();
    return static_cast<int>(left < 1                             ? 1
                            : left > CSerialPort::kCancelCheckMs ? CSerialPort::kCancelCheckMs
                                                                 : left);
}

} // namespace

int CSerialPort::ReadByte(uint8_t* out, int seconds) {
    const int64_t t0 = platform::TimeSeconds();
    *out = 0;
    if (!IsOpen()) return 0;
    uint8_t chunk[kReplyChunk];
    for (;;) {
        const uint32_t n = Read(chunk, sizeof chunk);
        if (n > 0) {
            *out = chunk[n - 1]; // the last byte of a read is the one that counts
            return 1;
        }
        if (m_lost || m_cancel.load() || platform::TimeSeconds() - t0 > seconds) return 0;
        WaitForInput(WaitSliceMs(t0, seconds));
    }
}
