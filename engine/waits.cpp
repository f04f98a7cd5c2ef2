#include "engine/waits.h"

#include "platform/platform.h"

namespace flash {

namespace {

class CSystemWaits final : public IWaits {
  public:
    int ReadReply(CSerialPort& port, uint8_t* last, int seconds) override {
        return port.ReadByte(last, seconds);
    }
    void Sleep(unsigned ms) override { platform::SleepMs(ms); }
    int64_t Seconds() override { return platform::TimeSeconds(); }
    int64_t Milliseconds() override { return platform::TimeMilliseconds(); }
};

} // namespace

IWaits& SystemWaits() {
    static CSystemWaits waits;
    return waits;
}

} // namespace flash
