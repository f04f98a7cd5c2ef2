#include "engine/waits.h"

#include "platform/platform.h"

namespace flash {

namespace {

class CSystemWaits final : public IWaits {
  public:
    int ReadReply(CSerialPort& port, uint8_t* last, int64_t ms) override {
        return port.ReadByteWithin(last, ms);
    }
    int Write(CSerialPort& port, const uint8_t* data, uint32_t length) override {
        return port.Write(data, length);
    }
    void Sleep(unsigned ms) override { platform::SleepMs(ms); }
    int64_t Milliseconds() override { return platform::MonotonicMs(); }
};

} // namespace

IWaits& SystemWaits() {
    static CSystemWaits waits;
    return waits;
}

} // namespace flash
