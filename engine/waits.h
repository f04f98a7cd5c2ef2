// How a session waits: for the device's reply bytes, for the line to take a write, in the
// handshake's listening pauses and in the retry pauses, and the clock those waits are counted on. A
// session waits on the system's monotonic clock and the port's own waits; a test or fuzzer may give
// it waits of its own that move on without sleeping, so that a device that stays silent costs no
// real seconds there. The product's waits are never shortened by this: only the session that is
// handed other waits sees them.
#pragma once

#include <cstdint>

#include "serial/serial_port.h"

namespace flash {

class IWaits {
  public:
    // One read of the device's reply: 1 bytes came (the read's last byte in *last; all of them
    // pass the port's tap), 0 none within `ms`, a hang-up, or a cancel.
    virtual int ReadReply(CSerialPort& port, uint8_t* last, int64_t ms) = 0;
    // One write within the port's write time-out, as CSerialPort::Write.
    virtual int Write(CSerialPort& port, const uint8_t* data, uint32_t length) = 0;
    virtual void Sleep(unsigned ms) = 0;
    // Milliseconds on a clock that only ever moves forward, at the pace of the waits.
    virtual int64_t Milliseconds() = 0;

  protected:
    ~IWaits() = default;
};

// The system's monotonic clock and sleeps, the port's own reply wait.
IWaits& SystemWaits();

} // namespace flash
