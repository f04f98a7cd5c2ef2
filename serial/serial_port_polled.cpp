// The reply wait where reads poll for input: read what is queued, else sleep in the port's wait
// until a byte comes, the device goes, a cancel, or the time is up.
#include "serial/serial_port_polled.h"

#include "platform/platform.h"
#include "serial/serial_port.h"

int CSerialPort::ReadByteWithin(uint8_t* out, int64_t ms) {
    const int64_t deadline = ReplyDeadline(ms);
    *out = 0;
    if (!IsOpen()) return 0;
    uint8_t chunk[kReplyChunk];
    for (;;) {
        const uint32_t n = Read(chunk, sizeof chunk);
        if (n > 0) {
            *out = chunk[n - 1]; // the last byte of a read is the one that counts
            return 1;
        }
        const int64_t left = deadline - platform::MonotonicMs();
        if (m_lost || m_cancel.load() || left <= 0) return 0;
        // At most kCancelCheckMs at a time, so that a cancel is seen.
        WaitForInput(static_cast<int>(left < kCancelCheckMs ? left : kCancelCheckMs));
    }
}
