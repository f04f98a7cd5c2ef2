// The transfer against a device whose reply bytes come from the input, one per frame the host
// writes; when they run out the device hangs up. The input also chooses the image size and the
// transfer parameters. The device predicts every byte the host must write next (start command,
// data packets with their block numbers, fill and CRC, resends, EOT) and aborts on any other; at
// the end the host's statuses and result must be the ones predicted, with port and file closed.
//
// Input: 3 bytes image size, 2 bytes block size, 1 lead byte, 1 flag byte, then the replies.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/mman.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/flash.h"
#include "tests/flash_test_access.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Status = std::pair<int, unsigned>; // code, value

constexpr size_t kMaxImageSize = 384 * 1024;
constexpr size_t kHeaderLen = 7;
constexpr int kDeviceWaitMs = 5000; // only a hung host takes this long

struct Params {
    uint32_t imageSize;
    int blockSize; // 1 to the engine's maximum; the packet is 5 bytes longer
    uint8_t leadByte;
    uint32_t startAddress;
};

std::vector<Status> g_statuses;

// --- Contact with the engine's API: a session, its status sink, its parameters, one step. ---

// 1 when the session is ready and its link to `port` open.
int SetUpSession(CFLASH& flash, const Params& p, const char* imagePath, const char* port) {
    if (!flash.SetTransferParams({p.leadByte, p.blockSize, p.blockSize + 5})) return 0;
    FlashTestAccess::SetStartAddress(flash, p.startAddress);
    flash.SetImagePath(imagePath);
    flash.SetStatusSink([](unsigned value, int code) { g_statuses.emplace_back(code, value); });
    return flash.OpenLinkDevice(port);
}

int RunTransfer(CFLASH& flash) {
    return FlashTestAccess::SendImage(flash);
}

bool LinkAndFileClosed(const CFLASH& flash) {
    return !FlashTestAccess::IsLinkOpen(flash) && !FlashTestAccess::IsImageOpen(flash);
}

// --- The harness. ---

uint16_t Crc(const uint8_t* data, size_t len) {
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The image lives in an anonymous memory file: nothing is left on disk, whatever ends the run.
class CImage {
  public:
    CImage() : m_fd(memfd_create("kestrix-fuzz-image", MFD_CLOEXEC)), m_pattern(kMaxImageSize) {
        if (m_fd < 0) std::abort();
        for (size_t i = 0; i < m_pattern.size(); ++i)
            m_pattern[i] = static_cast<uint8_t>(i * 131 + (i >> 10));
        m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    void Resize(uint32_t size) {
        if (ftruncate(m_fd, size) != 0 || pwrite(m_fd, m_pattern.data(), size, 0) != ssize_t(size))
            std::abort();
    }
    const uint8_t* Bytes() const { return m_pattern.data(); }
    const char* Path() const { return m_path.c_str(); }

  private:
    int m_fd;
    std::vector<uint8_t> m_pattern;
    std::string m_path;
};

// What the device expects of the host, reply by reply, as the transfer's rules say.
class CModel {
  public:
    CModel(const Params& p, const uint8_t* image) : m_p(p), m_image(image) {
        m_blocks = static_cast<int>((p.imageSize + p.blockSize - 1) / p.blockSize);
        m_step = m_blocks / 100 > 0 ? m_blocks / 100 : 1;
    }

    Bytes StartCommand() const {
        Bytes f = {'$', 'D', 9};
        for (uint32_t v : {m_p.startAddress, m_p.imageSize})
            for (int i = 0; i < 4; ++i)
                f.push_back(static_cast<uint8_t>(v >> (8 * i)));
        f.push_back(2);
        uint8_t sum = 0;
        for (size_t i = 1; i < f.size(); ++i)
            sum = static_cast<uint8_t>(sum + f[i]);
        f.insert(f.end(), {sum, '?', '?'});
        return f;
    }
    int Blocks() const { return m_blocks; }
    bool AllSent() const { return m_sent >= m_blocks; }
    static Bytes Eots() { return Bytes(protocol::kEotCount, protocol::kEOT); }
    // The EOTs have gone out; the device's answer to them is awaited.
    void EotsSent() { m_eotsSent = true; }
    // A byte was written after the EOTs that no ACK has followed yet.
    bool Stray() const { return m_stray; }

    // The host's answer to `reply`: in *next the bytes it writes (none while it listens after
    // the EOTs); false when that ends the transfer, with the final status recorded.
    bool Answer(uint8_t reply, Bytes* next) {
        next->clear();
        if (m_eotsSent) return AnswerAfterEot(reply);
        if (AllSent()) {
            // The reply to the last packet: ACK lets EOT follow, NAK asks for it again.
            if (reply == protocol::kACK) {
                *next = Eots();
                m_eotsSent = true;
                return true;
            }
            if (reply == protocol::kNAK) return Resend(next);
            m_statuses.emplace_back(reply == protocol::kCAN ? kStatusRefused : kStatusLinkError, 0);
            return false;
        }
        if (reply == protocol::kACK || (reply == protocol::kCRC && m_sent == 0)) {
            if (reply == protocol::kCRC) m_nextBlock = 0;
            m_last = Packet(m_nextBlock++);
            m_naks = 0;
            ++m_sent;
            if (reply == protocol::kACK && (m_sent - 1) % m_step == 0)
                m_statuses.emplace_back(kStatusProgress, static_cast<unsigned>(m_sent / m_step));
        } else if (reply == protocol::kNAK && !m_last.empty()) {
            return Resend(next);
        } else {
            const bool refused = reply == protocol::kNAK || reply == protocol::kCAN;
            m_statuses.emplace_back(refused ? kStatusRefused : kStatusLinkError, 0);
            return false;
        }
        *next = m_last;
        return true;
    }
    void Done() { m_statuses.emplace_back(kStatusDone, 100); }
    // The device hung up: before the EOTs a link error; after them, a success unless a byte
    // came that no ACK followed.
    void HungUp() {
        if (m_eotsSent && !m_stray)
            Done();
        else
            m_statuses.emplace_back(kStatusLinkError, 0);
    }
    const std::vector<Status>& Statuses() const { return m_statuses; }

  private:
    Bytes Packet(int index) const {
        Bytes block(m_p.blockSize, protocol::kFill);
        const size_t from = size_t(index) * m_p.blockSize;
        const size_t len = std::min<size_t>(m_p.blockSize, m_p.imageSize - from);
        std::memcpy(block.data(), m_image + from, len);
        const uint8_t no = static_cast<uint8_t>(m_sent + 1);
        Bytes f = {m_p.leadByte, no, static_cast<uint8_t>(255 - no)};
        f.insert(f.end(), block.begin(), block.end());
        const uint16_t crc = Crc(block.data(), block.size());
        f.push_back(static_cast<uint8_t>(crc >> 8));
        f.push_back(static_cast<uint8_t>(crc));
        return f;
    }

    // The same bytes again; the tenth NAK in a row ends the transfer with the sender's abort.
    bool Resend(Bytes* next) {
        if (++m_naks >= protocol::kNakLimit) {
            m_statuses.emplace_back(kStatusLinkError, 0);
            *next = Bytes(std::begin(protocol::kAbort), std::end(protocol::kAbort));
            return false;
        }
        *next = m_last;
        return true;
    }
    bool AnswerAfterEot(uint8_t reply) {
        if (reply == protocol::kACK) {
            Done();
            return false;
        }
        if (reply == protocol::kCAN) {
            m_statuses.emplace_back(kStatusRefused, 0);
            return false;
        }
        m_stray = true;
        return true;
    }

    Params m_p;
    const uint8_t* m_image;
    int m_blocks, m_step;
    int m_sent = 0, m_nextBlock = 0, m_naks = 0;
    bool m_eotsSent = false, m_stray = false;
    Bytes m_last;
    std::vector<Status> m_statuses;
};

// Reads exactly `want` from the master; false when the host closed its end first.
bool ReadExactly(int master, Bytes* got, size_t want) {
    got->assign(want, 0);
    size_t have = 0;
    while (have < want) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, kDeviceWaitMs) <= 0) std::abort(); // the host stopped mid-frame
        const ssize_t n = read(master, got->data() + have, want - have);
        if (n <= 0) return false;
        have += size_t(n);
    }
    return true;
}

// True once the host has closed the port, with nothing more written.
bool HostClosed(int master) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, kDeviceWaitMs) <= 0) return false;
    uint8_t b;
    return read(master, &b, 1) <= 0;
}

void Expect(int master, const Bytes& want) {
    Bytes got;
    if (!ReadExactly(master, &got, want.size()) || got != want) std::abort();
}

void ServeDevice(int master, CModel& model, const uint8_t* replies, size_t count) {
    Expect(master, model.StartCommand());
    bool hangUp = false;
    if (model.Blocks() == 0) {
        // No packet, so no reply to wait for: EOT at once.
        Expect(master, CModel::Eots());
        model.EotsSent();
    }
    for (size_t next = 0;;) {
        if (next == count) {
            // A byte just written could be lost with the line: the host is left to listen out
            // its time instead and then closes.
            if (model.Stray()) {
                model.HungUp();
                break;
            }
            model.HungUp();
            hangUp = true;
            break;
        }
        const uint8_t reply = replies[next++];
        if (write(master, &reply, 1) != 1) std::abort();
        Bytes want;
        const bool goOn = model.Answer(reply, &want);
        if (!want.empty()) Expect(master, want);
        if (!goOn) break;
    }
    // Whatever ended the transfer, the host has nothing more to write and closes the port.
    if (!hangUp && !HostClosed(master)) std::abort();
    close(master);
}

Params ReadParams(const uint8_t* data) {
    Params p;
    p.imageSize = (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16) %
                  (kMaxImageSize + 1);
    p.blockSize = 1 + (int(data[3]) | int(data[4]) << 8) % protocol::kMaxBlockSize;
    p.leadByte = data[5];
    p.startAddress = (data[6] & 1) ? protocol::kNewStartAddress : protocol::kOldStartAddress;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CImage image;
    if (size < kHeaderLen) return 0;
    const Params params = ReadParams(data);
    image.Resize(params.imageSize);
    CModel model(params, image.Bytes());

    int master, slave;
    char path[128];
    if (openpty(&master, &slave, path, nullptr, nullptr) != 0) return 0;
    termios tio{};
    tcgetattr(master, &tio);
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);

    CFLASH flash;
    if (!SetUpSession(flash, params, image.Path(), path)) std::abort();
    close(slave); // the host's close is then the device's hang-up

    g_statuses.clear();
    std::thread device(ServeDevice, master, std::ref(model), data + kHeaderLen, size - kHeaderLen);
    const int result = RunTransfer(flash);
    device.join();
    if (g_statuses != model.Statuses()) std::abort();
    if (result != (model.Statuses().back().first == kStatusDone ? 1 : 0)) std::abort();
    if (!LinkAndFileClosed(flash)) std::abort();
    return 0;
}
