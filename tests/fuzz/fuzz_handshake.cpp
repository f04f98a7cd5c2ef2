// The handshake's reply handling against a device that answers arbitrary bytes. The input is cut
// into chunks that the device puts on the line: the first before the query (which the handshake
// drops unread), one more in each of the handshake's listening pauses, so the batches it reads
// are known in advance. A reference of
// the listening, written from the protocol's rules, predicts the statuses, the result and the
// start address; the handshake must agree, leave the image file closed and the port open.
//
// Input: 3 bytes image size, 1 flag byte (bit 0: the image has gone; bit 1: the size is near a
// capacity limit), then chunks of a length byte (its low 6 bits) and that many bytes.
#include <cstdlib>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/flash.h"
#include "platform/platform.h"
#include "tests/flash_test_access.h"
#include "tests/status_numbers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Status = std::pair<int, unsigned>; // code, value

constexpr size_t kHeaderLen = 4;
constexpr uint8_t kFlagImageGone = 1;
constexpr uint8_t kFlagNearLimit = 2;
constexpr uint8_t kChunkLenMask = 0x3F;
constexpr int kMaxQueued = 2048; // well inside what a pseudo-terminal holds
constexpr int kBatch = 16;
constexpr int kPolls = 200;
constexpr int kDeliverySpins = 100000;

std::vector<Status> g_statuses;
// The session's events as the status numbers they stand for.
CStatusNumbers g_events([](unsigned value, int code) { g_statuses.emplace_back(code, value); });

// --- Contact with the engine's API: a session, its status sink, one step. ---

// 1 when the session is ready and its link to `port` open.
int SetUpSession(CFLASH& flash, const char* imagePath, const char* port) {
    FlashTestAccess::SetStartAddress(flash, 0);
    flash.SetImagePath(imagePath);
    flash.SetEvents(&g_events);
    return flash.OpenLinkDevice(port);
}

int RunHandshake(CFLASH& flash) {
    return FlashTestAccess::QueryDevice(flash);
}

uint32_t StartAddress(const CFLASH& flash) {
    return FlashTestAccess::StartAddress(flash);
}

// After the handshake the image file is closed, and the port is open only when the update goes
// on: a handshake that ended the update let go of it.
bool PortAsTheEndLeavesIt(const CFLASH& flash, int result) {
    return FlashTestAccess::IsLinkOpen(flash) == result && !FlashTestAccess::IsImageOpen(flash);
}

// --- The harness. ---

// The device's bytes, cut into chunks.
struct CDevice {
    std::vector<Bytes> chunks;
    size_t next = 0;
    int master = -1, slave = -1;

    static int Queued(int fd) {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    }
    // Puts the next chunk on the line and waits until the host's side can read all of it. A chunk
    // that would overfill the line is dropped, as the reference does.
    void Deliver() {
        if (next >= chunks.size()) return;
        const Bytes& c = chunks[next++];
        const int before = Queued(slave);
        if (c.empty() || before + int(c.size()) > kMaxQueued) return;
        if (write(master, c.data(), c.size()) != ssize_t(c.size())) std::abort();
        for (int spin = 0; Queued(slave) != before + int(c.size()); ++spin)
            if (spin == kDeliverySpins) std::abort();
    }
};

CDevice* g_device = nullptr;

struct Outcome {
    int result = 1;
    std::vector<Status> statuses;
    uint32_t startAddress = protocol::kOldStartAddress;
};

uint32_t Limit(uint8_t code) {
    return code == 1 ? 0x3FF000 : code == 2 ? 0x7FF000 : code == 3 ? 0xFFF000 : 0;
}

// 1 when the bytes of `s` from `start` to `last` are a valid frame, by the frame rules alone.
bool IsFrame(const Bytes& s, size_t start, size_t last) {
    const size_t length = last - start + 1;
    if (length < 6 || length > 15 || s[start] != '$' || s[start + 2] + 6u != length ||
        s[last - 1] != '?' || s[last] != '?')
        return false;
    uint8_t sum = 0;
    for (size_t i = start + 1; i <= last - 3; ++i)
        sum = static_cast<uint8_t>(sum + s[i]);
    return sum == s[last - 2];
}

// The listening as the protocol describes it, on the same chunks: every valid frame among what
// came in the whole listening is found at its last byte, whatever came before it (a reply split
// over batches is put together, junk hides nothing), every batch scanned, the last one too; the
// query given back is an echo; "$V" anywhere that never became a whole valid reply is a damaged
// reply, not silence.
Outcome Reference(const std::vector<Bytes>& chunks, uint32_t imageSize, bool imageGone) {
    Outcome out;
    Bytes queue;
    size_t next = 0;
    auto deliver = [&] {
        if (next >= chunks.size()) return;
        const Bytes& c = chunks[next++];
        if (queue.size() + c.size() <= size_t(kMaxQueued))
            queue.insert(queue.end(), c.begin(), c.end());
    };
    auto fail = [&](int code) {
        out.statuses.emplace_back(code, 0);
        out.result = 0;
        return out;
    };
    // What came before the query is dropped with it: only the answer to the query counts.
    next = 1;
    Bytes heard;
    bool answered = false, begun = false;
    for (int polls = 0;; ++polls) {
        const size_t n = std::min<size_t>(kBatch, queue.size());
        const Bytes batch(queue.begin(), queue.begin() + n);
        queue.erase(queue.begin(), queue.begin() + n);
        for (uint8_t b : batch) {
            if (!heard.empty() && heard.back() == '$' && b == 'V') begun = true;
            heard.push_back(b);
            const size_t last = heard.size() - 1;
            for (size_t start = last >= 14 ? last - 14 : 0; start <= last; ++start) {
                if (!IsFrame(heard, start, last) || heard[start + 1] != 'V') continue;
                const uint8_t* f = &heard[start];
                answered = true;
                // A valid 'V' frame without payload is the query itself.
                if (last - start + 1 == 6) return fail(kStatusTooLarge);
                if (imageGone) return fail(kStatusFileError);
                if (Limit(f[5]) == 0 || imageSize > Limit(f[5])) return fail(kStatusTooLarge);
                out.statuses.emplace_back(kStatusVersion, f[3] * 256u + f[4]);
                // An empty image has no database version: said as a file read error, and the
                // update goes on.
                if (imageSize == 0) out.statuses.emplace_back(kStatusFileError, 0);
                if (f[3] >= 2) {
                    out.startAddress = protocol::kNewStartAddress;
                    return out;
                }
            }
        }
        if (polls > kPolls) break;
        deliver();
    }
    if (!answered && begun) return fail(kStatusLinkError);
    return out;
}

// Any size up to 16 MiB, or (flag bit 1) one within 128 bytes of a capacity limit.
uint32_t ImageSize(const uint8_t* header) {
    if (header[3] & kFlagNearLimit)
        return Limit(uint8_t(1 + header[0] % 3)) + static_cast<int8_t>(header[1]);
    return uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16;
}

} // namespace

// The handshake's pause: the device's turn to put bytes on the line. This program's own SleepMs
// stands in for the platform's (which lives in a file of its own for that); a definition that no
// longer matches the declaration in platform.h does not build.
void platform::SleepMs(unsigned) {
    if (g_device) g_device->Deliver();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int imageFd = memfd_create("kestrix-fuzz-image", MFD_CLOEXEC);
    static const std::string imagePath = "/proc/self/fd/" + std::to_string(imageFd);
    if (size < kHeaderLen || imageFd < 0) return 0;
    const uint32_t imageSize = ImageSize(data);
    const bool imageGone = data[3] & kFlagImageGone;
    // A sparse file: the handshake only measures it.
    if (ftruncate(imageFd, imageSize) != 0) std::abort();

    CDevice device;
    for (size_t i = kHeaderLen; i < size;) {
        const size_t len = std::min<size_t>(data[i] & kChunkLenMask, size - i - 1);
        device.chunks.emplace_back(data + i + 1, data + i + 1 + len);
        i += 1 + len;
    }
    const Outcome want = Reference(device.chunks, imageSize, imageGone);

    char path[128];
    if (openpty(&device.master, &device.slave, path, nullptr, nullptr) != 0) return 0;
    termios tio{};
    tcgetattr(device.master, &tio);
    cfmakeraw(&tio);
    tcsetattr(device.master, TCSANOW, &tio);

    int result = 0;
    {
        CFLASH flash;
        const std::string image = imageGone ? "/nonexistent/kestrix-image" : imagePath;
        if (!SetUpSession(flash, image.c_str(), path)) std::abort();
        g_statuses.clear();
        device.Deliver();
        g_device = &device;
        result = RunHandshake(flash);
        g_device = nullptr;
        if (result != want.result || g_statuses != want.statuses) std::abort();
        if (result == 1 && StartAddress(flash) != want.startAddress) std::abort();
        if (!PortAsTheEndLeavesIt(flash, result)) std::abort();
    }
    close(device.slave);
    close(device.master);
    return 0;
}
