// The transfer against a device that answers with arbitrary reply bytes, one per host write;
// when the bytes run out the device hangs up. The transfer must end, report exactly one final
// status that agrees with its result, and leave the port and the file closed.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/flash.h"

namespace {

std::string MakeImageFile() {
    char name[] = "/tmp/kestrix-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    std::vector<uint8_t> image(3 * 1024 + 100, 0x5A);
    if (write(fd, image.data(), image.size()) != ssize_t(image.size())) std::abort();
    close(fd);
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string image = MakeImageFile();
    int master, slave;
    char path[128];
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0) return 0;
    termios tio{};
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);

    int final = 0;
    int finals = 0;
    CFLASH flash;
    flash.SetStartAddress(protocol::kNewStartAddress);
    flash.SetImagePath(image.c_str());
    flash.SetStatusSink([&](unsigned, int code) {
        if (code != kStatusProgress) {
            final = code;
            ++finals;
        }
    });
    if (!flash.OpenLinkDevice(path)) std::abort();
    close(slave);

    std::thread device([&] {
        uint8_t buf[2048];
        size_t next = 0;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            if (next >= size) break;
            if (write(master, &data[next++], 1) != 1) break;
        }
        close(master);
    });
    const int result = flash.SendImage();
    device.join();
    if (finals != 1) std::abort();
    if (result != (final == kStatusDone ? 1 : 0)) std::abort();
    if (flash.IsLinkOpen() || flash.IsImageOpen()) std::abort();
    return 0;
}
