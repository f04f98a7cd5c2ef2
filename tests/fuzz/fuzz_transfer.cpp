// The transfer against a device whose replies come from the input, one per frame the host
// writes: a byte, or (flag bit 2) a group of 1 to 4 bytes in one write, which the host takes in
// one read; when they run out the device hangs up, or (flag bit 1) says nothing more. The input
// also chooses the image size and the transfer parameters. The device predicts every byte the
// host must write next (start command, data packets with their block numbers, fill and CRC,
// resends, EOT, the sender's abort on every failure after the start command while the line is
// up) and aborts on any other; at the end the host's statuses and
// result must be the ones predicted, with port and file closed.
//
// The device runs inside the session's waits, on the host's own thread: whenever the host waits
// for a reply, the device reads what the host wrote and answers, or stays silent while the
// session's clock moves on to the end of the wait. No input costs a real second, and the
// exchange is the same on every run.
//
// Input: 3 bytes image size, 2 bytes block size, 1 lead byte, 1 flag byte, then the replies (in
// groups: a length byte, its low 2 bits + 1, and that many bytes).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "engine/flash.h"
#include "engine/waits.h"
#include "tests/flash_test_access.h"
#include "tests/status_numbers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Status = std::pair<int, unsigned>; // code, value

constexpr size_t kMaxImageSize = 384 * 1024;
constexpr size_t kHeaderLen = 7;
constexpr uint8_t kFlagNewAddress = 1;
constexpr uint8_t kFlagSilentAtEnd = 2;
constexpr uint8_t kFlagGroups = 4;
constexpr uint8_t kGroupMask = 3;
// A pseudo-terminal passes bytes on by itself, soon; only a fault takes this long.
constexpr int kDeliveryMs = 2000;

struct Params {
    uint32_t imageSize;
    int blockSize; // 1 to the engine's maximum; the packet is 5 bytes longer
    uint8_t leadByte;
    uint32_t startAddress;
    bool silentAtEnd; // when the replies run out: silence instead of a hang-up
    bool groups;      // replies of several bytes
};

// The receiver's abort in one read, whatever byte it ends with: CAN CAN, or a CAN followed by
// nothing but BS, CR and LF.
bool HoldsAbort(const Bytes& read) {
    for (size_t i = 0; i < read.size(); ++i) {
        if (read[i] != protocol::kCAN) continue;
        if (i + 1 < read.size() && read[i + 1] == protocol::kCAN) return true;
        size_t j = i + 1;
        while (j < read.size() && (read[j] == 0x08 || read[j] == 0x0D || read[j] == 0x0A))
            ++j;
        if (j == read.size()) return true;
    }
    return false;
}

// A version reply sent again after the start command at the new address, told by the frame rules
// alone: the bytes since the start command end with a whole valid 'V' frame, or with a '$' from
// which one may still come.
bool RepeatsVersionReply(const Bytes& s) {
    constexpr size_t kLongest = 15, kOverhead = 6;
    const size_t n = s.size();
    for (size_t start = n > kLongest ? n - kLongest : 0; start < n; ++start) {
        const size_t held = n - start;
        if (s[start] != '$' || (held >= 2 && s[start + 1] != 'V')) continue;
        if (held < 3) return true;
        const size_t length = s[start + 2] + kOverhead;
        if (length > kLongest || held > length) continue;
        if (held < length) return true;
        uint8_t sum = 0;
        for (size_t i = start + 1; i < n - 3; ++i)
            sum = static_cast<uint8_t>(sum + s[i]);
        if (s[n - 2] == '?' && s[n - 1] == '?' && sum == s[n - 3]) return true;
    }
    return false;
}

std::vector<Status> g_statuses;
// The session's events as the status numbers they stand for.
CStatusNumbers g_events([](unsigned value, int code) { g_statuses.emplace_back(code, value); });

// --- Contact with the engine's API: a session, its status sink, its parameters, one step. ---

// 1 when the session is ready and its link to `port` open.
int SetUpSession(CFLASH& flash, const Params& p, const char* imagePath, const char* port,
                 flash::IWaits* waits) {
    if (!flash.SetTransferParams({p.leadByte, p.blockSize, p.blockSize + 5})) return 0;
    FlashTestAccess::SetStartAddress(flash, p.startAddress);
    FlashTestAccess::SetWaits(flash, waits);
    flash.SetImagePath(imagePath);
    flash.SetEvents(&g_events);
    return flash.OpenLinkDevice(port);
}

int RunTransfer(CFLASH& flash) {
    return FlashTestAccess::SendImage(flash);
}

bool LinkAndFileClosed(const CFLASH& flash) {
    return !FlashTestAccess::IsLinkOpen(flash) && !FlashTestAccess::IsImageOpen(flash);
}

// --- The harness. ---

// CRC-16/XMODEM of its own, bit by bit once into a table (the harness's cost per packet).
uint16_t Crc(const uint8_t* data, size_t len) {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(256);
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
            t[i] = crc;
        }
        return t;
    }();
    uint16_t crc = 0;
    for (size_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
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
    static Bytes Eots() { return Bytes(protocol::kEotCount, protocol::kEOT); }
    // The EOTs have gone out (an empty image has no packet to wait for).
    void EotsSent() { m_eotsSent = true; }

    // The host's answer to one read: a refusal anywhere in it, else (after the EOTs) an ACK
    // anywhere, else its last byte. Before the first packet at the old cameras' address, the
    // start of a version reply ("$V", also split across reads) ends the transfer.
    bool Answer(const Bytes& read, Bytes* next) {
        next->clear();
        const bool announcing = !m_eotsSent && m_last.empty();
        if (announcing && m_p.startAddress == protocol::kNewStartAddress) {
            m_announced.insert(m_announced.end(), read.begin(), read.end());
            if (RepeatsVersionReply(m_announced)) return true; // no answer yet: it waits on
        }
        if (announcing && m_p.startAddress == protocol::kOldStartAddress) {
            bool late = false;
            for (uint8_t b : read) {
                late = late || (m_prev == '$' && b == 'V');
                m_prev = b;
            }
            if (late) return Fail(kStatusLinkError, next);
        }
        if (HoldsAbort(read)) return Answer(protocol::kCAN, next);
        if (m_eotsSent && std::find(read.begin(), read.end(), protocol::kACK) != read.end())
            return AnswerAfterEot(protocol::kACK);
        return Answer(read.back(), next);
    }

    // The host's answer to `reply`: in *next the bytes it writes (none while it listens after
    // the EOTs); false when that ends the transfer, with the final status recorded.
    bool Answer(uint8_t reply, Bytes* next) {
        next->clear();
        if (m_eotsSent) return AnswerAfterEot(reply);
        if (m_sent >= m_blocks) {
            // The reply to the last packet: ACK lets EOT follow, NAK asks for it again.
            if (reply == protocol::kACK) {
                m_lastAcked = true;
                *next = Eots();
                m_eotsSent = true;
                return true;
            }
            if (reply == protocol::kNAK) {
                m_lastAsked = true;
                return Resend(next);
            }
            return Fail(reply == protocol::kCAN ? kStatusRefused : kStatusLinkError, next);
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
            return Fail(refused ? kStatusRefused : kStatusLinkError, next);
        }
        *next = m_last;
        return true;
    }

    // The device says nothing more. Before the EOTs the host waits out the reply limit: a link
    // error, except after the last packet unless it was asked for again, when the EOTs follow
    // (*next) and true; after the EOTs the end is confirmed by the last block's ACK alone, and
    // no byte may have come that no ACK followed.
    bool Silent(Bytes* next) {
        next->clear();
        if (!m_eotsSent && m_sent >= m_blocks && !m_lastAsked) {
            *next = Eots();
            m_eotsSent = true;
            return true;
        }
        if (!m_eotsSent) return Fail(kStatusLinkError, next);
        Ended();
        return false;
    }
    // The device hung up: nothing more can reach it.
    void HungUp() {
        if (m_eotsSent)
            Ended();
        else
            Fail(kStatusLinkError, nullptr);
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

    // A failed transfer ends with its status, then status 1. Before the EOTs, a camera that did
    // not refuse is told that the transfer is over (*next, unless the line is gone).
    bool Fail(int code, Bytes* next) {
        m_statuses.emplace_back(code, 0);
        m_statuses.emplace_back(kStatusFailed, 0);
        if (next && !m_eotsSent && code != kStatusRefused)
            *next = Bytes(std::begin(protocol::kAbort), std::end(protocol::kAbort));
        return false;
    }
    // The listening after the EOTs is over without an ACK or a refusal.
    void Ended() {
        if (m_eotsSent && !m_stray && m_lastAcked)
            m_statuses.emplace_back(kStatusDone, 100);
        else
            Fail(kStatusLinkError, nullptr);
    }

    // The same bytes again; the tenth NAK in a row ends the transfer with the sender's abort.
    bool Resend(Bytes* next) {
        if (++m_naks >= protocol::kNakLimit) return Fail(kStatusLinkError, next);
        *next = m_last;
        return true;
    }
    bool AnswerAfterEot(uint8_t reply) {
        if (reply == protocol::kACK) {
            m_statuses.emplace_back(kStatusDone, 100);
            return false;
        }
        if (reply == protocol::kCAN) return Fail(kStatusRefused, nullptr);
        // No answer yet: an ACK may still follow (the device's replies take no time here).
        m_stray = true;
        return true;
    }

    Params m_p;
    const uint8_t* m_image;
    int m_blocks, m_step;
    int m_sent = 0, m_nextBlock = 0, m_naks = 0;
    bool m_eotsSent = false, m_stray = false, m_lastAcked = false, m_lastAsked = false;
    Bytes m_last;
    Bytes m_announced; // what came since the start command, until the first packet
    int m_prev = -1;
    std::vector<Status> m_statuses;
};

// The device, played whenever the host waits: the session's clock stands still except while it
// waits for a device that has nothing more to say.
class CDevice final : public flash::IWaits {
  public:
    // `slave`: a descriptor of the host's side, kept to see when a reply has reached it.
    CDevice(int master, int slave, CModel& model, const Params& p, const uint8_t* replies,
            size_t count)
        : m_master(master), m_slave(slave), m_model(model), m_p(p), m_replies(replies),
          m_count(count) {
        m_want = model.StartCommand();
        if (model.Blocks() == 0) {
            // No packet, so no reply to wait for: EOT at once.
            const Bytes eots = CModel::Eots();
            m_want.insert(m_want.end(), eots.begin(), eots.end());
            model.EotsSent();
        }
    }

    int ReadReply(CSerialPort& port, uint8_t* last, int64_t ms) override {
        for (;;) {
            uint8_t got[16];
            const uint32_t n = port.Read(got, sizeof got);
            if (n > 0) {
                *last = got[n - 1];
                return 1;
            }
            if (port.IsLost()) return 0;
            if (!Turn()) {
                m_ms += ms;
                return 0;
            }
        }
    }
    int Write(CSerialPort& port, const uint8_t* data, uint32_t length) override {
        return port.Write(data, length);
    }
    void Sleep(unsigned ms) override { m_ms += ms; }
    int64_t Milliseconds() override { return m_ms; }

    // Once the host has returned: what it wrote last must be all that was still expected.
    void Finish() {
        Take();
        if (m_got != m_want) std::abort();
        if (m_master >= 0) close(m_master);
        m_master = -1;
    }

  private:
    static int Queued(int fd) {
        int n = 0;
        return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
    }
    // Until fd has more than `than` bytes queued; false when that takes more than kDeliveryMs.
    // The line's worker hands the bytes on within microseconds: yielding to it beats sleeping.
    static bool AwaitQueued(int fd, size_t than) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeliveryMs);
        for (int spin = 0;; ++spin) {
            const int n = Queued(fd);
            if (n < 0 || size_t(n) > than) return true;
            if ((spin & 1023) == 1023 && std::chrono::steady_clock::now() > until) return false;
            sched_yield();
        }
    }
    // Everything the host has written so far, once what is expected has come through.
    void Take() {
        if (m_master < 0) return;
        // A host that wrote too little shows in the comparison after this.
        if (m_got.size() < m_want.size()) AwaitQueued(m_master, m_want.size() - m_got.size() - 1);
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = read(m_master, buf, sizeof buf);
            if (n <= 0) return;
            m_got.insert(m_got.end(), buf, buf + n);
        }
    }
    // The device's turn: true when it wrote or hung up, false when it stays silent.
    bool Turn() {
        if (m_ended) return false;
        Take();
        // The host waits only once its frame is out whole: exactly the bytes expected.
        if (m_got != m_want) std::abort();
        m_got.clear();
        size_t length = 1;
        if (m_p.groups && m_next < m_count) {
            // A length byte with nothing after it ends the replies.
            const size_t wanted = (m_replies[m_next] & kGroupMask) + 1u;
            ++m_next;
            length = std::min(wanted, m_count - m_next);
            if (length == 0) m_next = m_count;
        }
        if (m_next == m_count) {
            if (m_p.silentAtEnd) {
                m_ended = !m_model.Silent(&m_want);
                return false;
            }
            m_model.HungUp();
            m_want.clear();
            close(m_master);
            m_master = -1;
            m_ended = true;
            return true;
        }
        const Bytes reply(m_replies + m_next, m_replies + m_next + length);
        m_next += length;
        const int before = Queued(m_slave);
        if (write(m_master, reply.data(), reply.size()) != ssize_t(reply.size())) std::abort();
        if (before < 0 || !AwaitQueued(m_slave, size_t(before) + reply.size() - 1)) std::abort();
        m_ended = !m_model.Answer(reply, &m_want);
        return true;
    }

    int m_master;
    int m_slave;
    CModel& m_model;
    Params m_p;
    const uint8_t* m_replies;
    size_t m_count;
    size_t m_next = 0;
    Bytes m_want, m_got;
    bool m_ended = false;
    int64_t m_ms = 1000000;
};

Params ReadParams(const uint8_t* data) {
    Params p;
    p.imageSize = (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16) %
                  (kMaxImageSize + 1);
    p.blockSize = 1 + (int(data[3]) | int(data[4]) << 8) % protocol::kMaxBlockSize;
    p.leadByte = data[5];
    p.startAddress =
        (data[6] & kFlagNewAddress) ? protocol::kNewStartAddress : protocol::kOldStartAddress;
    p.silentAtEnd = (data[6] & kFlagSilentAtEnd) != 0;
    p.groups = (data[6] & kFlagGroups) != 0;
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
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    CDevice device(master, slave, model, params, data + kHeaderLen, size - kHeaderLen);
    int result = 0;
    {
        CFLASH flash;
        if (!SetUpSession(flash, params, image.Path(), path, &device)) std::abort();
        g_statuses.clear();
        result = RunTransfer(flash);
        device.Finish();
        if (!LinkAndFileClosed(flash)) std::abort();
    }
    close(slave);
    if (g_statuses != model.Statuses()) std::abort();
    if (result != (model.Statuses().back().first == kStatusDone ? 1 : 0)) std::abort();
    return 0;
}
