// The simulated dash camera: the line (pseudo-terminal or serial device, with optional wire
// pacing) and the device model that answers the update protocol on it.
#include "tools/devsim/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace devsim {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kCrcRequest = 'C';
constexpr uint8_t kFrameStart = '$';
constexpr uint8_t kFrameEnd = '?';
constexpr uint8_t kCmdVersion = 'V';
constexpr uint8_t kCmdStart = 'D';
constexpr size_t kFrameOverhead = 6;  // '$', command, length, check byte, '?', '?'
constexpr size_t kStartPayload = 9;   // address, size, the byte 2
constexpr size_t kVersionPayload = 3; // major, minor, capacity
constexpr size_t kBlockSize = 1024;
constexpr size_t kShortBlockSize = 128; // plain XMODEM's SOH blocks
constexpr size_t kPacketOverhead = 5;   // lead byte, block number, complement, two CRC bytes
constexpr uint16_t kCrcPoly = 0x1021;
constexpr int kMaxEot = 4;           // the host writes EOT at most this often
constexpr int kEotQuietMs = 500;     // after an EOT, a host this quiet has written its last
constexpr int kByteGapMs = 1000;     // a packet whose bytes pause this long is cut short
constexpr int kCrcRepeatMs = 1000;   // plain XMODEM: 'C' again until the sender begins
constexpr int kSplitGapMs = 50;      // between the two halves of a split version reply
constexpr int kRepeatGapMs = 100;    // between repeated version replies
constexpr int kPollSliceMs = 20;     // how often waits look at stop and hang-up requests
constexpr unsigned kStallAckMs = 11; // one 1029-byte packet at 921600 baud, 10 bits a byte
constexpr int kDrainMs = 1000;       // the sender's time to read the ACK on its EOT
constexpr int kDrainPollMs = 5;
constexpr int kArriveGraceMs = 50;
constexpr std::chrono::microseconds kMinTxSleep{1000};
constexpr std::chrono::microseconds kSpinTail{300};
constexpr size_t kReadChunk = 4096;
constexpr uint8_t kNoiseFirst = 'A'; // junk made of letters holds no '$'
constexpr int kNoiseSpan = 26;
constexpr long long kBitsPerByte = 10; // start bit, 8 data bits, stop bit
constexpr long long kNsPerSecond = 1000000000LL;

// The device checks every packet; a table keeps that cheap next to the sender's own cost.
struct CrcTable {
    uint16_t entry[256];
    CrcTable() {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kCrcPoly : crc << 1);
            entry[i] = crc;
        }
    }
};

uint16_t Crc16Xmodem(const uint8_t* data, size_t length) {
    static const CrcTable table;
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table.entry[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int MakeRaw(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return 0;
    cfmakeraw(&tio);
    return tcsetattr(fd, TCSANOW, &tio) == 0;
}

int BaudConstant(uint32_t baud, speed_t* out) {
    static const struct {
        uint32_t baud;
        speed_t code;
    } kRates[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
                  {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto& rate : kRates)
        if (rate.baud == baud) {
            *out = rate.code;
            return 1;
        }
    return 0;
}

void CloseFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

int WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return (std::fclose(file) == 0 && written) ? 1 : 0;
}

// The device's end of the line. Reads are buffered so that one byte can be given back.
class Line {
  public:
    ~Line() { Close(); }

    std::string OpenPty() {
        Close();
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return "";
        char name[128] = {0};
        // Raw before anything is written: a cooked slave would turn 0x03 into a signal.
        if (grantpt(master) != 0 || unlockpt(master) != 0 || !MakeRaw(master) ||
            ptsname_r(master, name, sizeof name) != 0 || !SetNonBlocking(master)) {
            CloseFd(master);
            return "";
        }
        // Our own slave descriptor keeps the master from EIO while the host has the port closed;
        // like the master, no program we start may keep it (the line would never hang up).
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            CloseFd(master);
            return "";
        }
        Adopt(master, slave);
        return name;
    }

    int OpenSerial(const std::string& path, uint32_t baud) {
        Close();
        speed_t speed;
        if (!BaudConstant(baud, &speed)) return 0;
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return 0;
        termios tio{};
        int ok = tcgetattr(fd, &tio) == 0;
        if (ok) {
            cfmakeraw(&tio);
            tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
            tio.c_cflag |= CS8 | CLOCAL | CREAD;
            ok = cfsetispeed(&tio, speed) == 0 && cfsetospeed(&tio, speed) == 0 &&
                 tcsetattr(fd, TCSANOW, &tio) == 0 && tcflush(fd, TCIOFLUSH) == 0;
        }
        if (!ok) {
            CloseFd(fd);
            return 0;
        }
        Adopt(fd, -1);
        return 1;
    }

    void Close() {
        m_open = false;
        CloseFd(m_fd);
        CloseFd(m_slaveFd);
        m_in.clear();
        m_pos = 0;
    }
    bool IsOpen() const { return m_fd >= 0; }
    bool IsOpenForOthers() const { return m_open; }

    void SetPacing(bool paced, uint32_t baud) { m_baud = paced ? baud : 0; }

    // What the device wrote and the host never read belongs to the last update: a new update
    // starts with an empty line, as after reopening a USB port.
    void DropStaleReplies() {
        if (m_slaveFd >= 0) tcflush(m_slaveFd, TCIFLUSH);
    }

    // A byte already read from the line, without waiting or looking at the clock.
    bool TakeBuffered(uint8_t& out) {
        if (m_pos >= m_in.size()) return false;
        out = m_in[m_pos++];
        return true;
    }

    // 1: a byte; 0: nothing within waitMs; -1: the line is gone.
    int ReadByte(uint8_t& out, int waitMs) {
        if (m_pos < m_in.size()) {
            out = m_in[m_pos++];
            return 1;
        }
        if (m_fd < 0) return -1;
        pollfd pfd{m_fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, waitMs);
        if (ready < 0) return errno == EINTR ? 0 : -1;
        if (ready == 0) return 0;
        m_in.resize(kReadChunk);
        const ssize_t n = read(m_fd, m_in.data(), m_in.size());
        if (n <= 0) {
            m_in.clear();
            m_pos = 0;
            return (n < 0 && (errno == EAGAIN || errno == EINTR)) ? 0 : -1;
        }
        m_in.resize(size_t(n));
        m_pos = 0;
        // The host cannot have sent this before it had the device's last reply.
        m_rxFree = std::max(m_rxFree, m_txFree);
        Pace(m_rxFree, m_in.size());
        out = m_in[m_pos++];
        return 1;
    }
    void Unread() {
        if (m_pos > 0) --m_pos;
    }

    // Bytes written, 0 when the line is full for now, -1 when it is gone.
    ssize_t WriteSome(const uint8_t* data, size_t length) {
        if (m_fd < 0) return -1;
        const ssize_t n = write(m_fd, data, length);
        if (n >= 0) return n;
        return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    }
    void WaitWritable(int waitMs) {
        if (m_fd < 0) return;
        pollfd pfd{m_fd, POLLOUT, 0};
        poll(&pfd, 1, waitMs);
    }
    // A reply's own wire time is mostly far below what a sleep can hit; it is kept on the clock and
    // paid by the next receive, which starts after it, instead of by a sleep of its own.
    void PaceTx(size_t count) { Pace(m_txFree, count, kMinTxSleep); }

    // Waits, at most maxMs, until the host has taken what the device wrote.
    void Drain(int maxMs) {
        if (m_slaveFd < 0) {
            if (m_fd >= 0) tcdrain(m_fd);
            return;
        }
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::milliseconds(maxMs);
        int queued = 0;
        // A byte just written may not have reached the host's queue yet: an empty queue counts
        // only once it had the byte, or after a short grace for a host that read it at once.
        const Clock::time_point arrived = start + std::chrono::milliseconds(kArriveGraceMs);
        bool seen = false;
        while (ioctl(m_slaveFd, FIONREAD, &queued) == 0 && Clock::now() < end) {
            if (queued > 0)
                seen = true;
            else if (seen || Clock::now() >= arrived)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
        }
    }

  private:
    void Adopt(int fd, int slave) {
        m_fd = fd;
        m_slaveFd = slave;
        m_in.clear();
        m_pos = 0;
        m_rxFree = m_txFree = Clock::time_point{};
        m_open = true;
    }
    // A wire moves one byte per 10 bit times; each direction keeps its own clock, so that the
    // sleeps add up to the wire's time instead of drifting.
    void Pace(Clock::time_point& lineFree, size_t count,
              Clock::duration minSleep = Clock::duration::zero()) {
        if (m_baud == 0) return;
        const auto cost = std::chrono::nanoseconds(static_cast<long long>(count) * kBitsPerByte *
                                                   kNsPerSecond / m_baud);
        const Clock::time_point now = Clock::now();
        lineFree = std::max(lineFree, now) + cost;
        if (lineFree - now <= minSleep) return;
        // A sleep wakes up late by a scheduler tick's worth; the wire's last stretch is waited
        // out on the clock so that the emulated line is not slower than the real one.
        if (lineFree - now > kSpinTail) std::this_thread::sleep_until(lineFree - kSpinTail);
        while (Clock::now() < lineFree) {
        }
    }

    int m_fd = -1;
    int m_slaveFd = -1;
    std::atomic<bool> m_open{false}; // m_fd as other threads may see it
    Bytes m_in;
    size_t m_pos = 0;
    uint32_t m_baud = 0; // 0: no pacing
    Clock::time_point m_rxFree{}, m_txFree{};
};

// Collects one command frame from its '$' on; only the length byte tells where it ends.
class FrameCollector {
  public:
    enum State { Collecting, Complete, Broken };

    // false: the byte lies outside any frame.
    bool Push(uint8_t b) {
        if (m_bytes.empty() && b != kFrameStart) return false;
        m_bytes.push_back(b);
        return true;
    }
    State Current() const {
        if (m_bytes.size() < 3) return Collecting;
        const size_t length = m_bytes[2] + kFrameOverhead;
        if (m_bytes.size() < length) return Collecting;
        const bool closed = m_bytes[length - 2] == kFrameEnd && m_bytes[length - 1] == kFrameEnd;
        return closed ? Complete : Broken;
    }
    Bytes Take() { return std::exchange(m_bytes, Bytes{}); }

  private:
    Bytes m_bytes;
};

bool CheckByteOk(const Bytes& frame) {
    uint8_t sum = 0;
    for (size_t i = 1; i + 3 < frame.size(); ++i)
        sum = uint8_t(sum + frame[i]);
    return frame.size() >= kFrameOverhead && sum == frame[frame.size() - 3];
}

Bytes BuildVersionReply(const DeviceConfig& c) {
    const uint8_t check = uint8_t(kCmdVersion + kVersionPayload + c.major + c.minor + c.capacity);
    return {kFrameStart, kCmdVersion, uint8_t(kVersionPayload), c.major, c.minor, c.capacity, check,
            kFrameEnd,   kFrameEnd};
}

struct Flags {
    const std::atomic<bool>* stop;    // the caller's
    const std::atomic<bool>* stopAll; // the device's own Stop()
    std::atomic<bool>* hangUp;        // HangUp() from another thread
};

// One update, from the device's side.
class Session {
  public:
    Session(Line& line, const DeviceConfig& config, DeviceResult& result, Flags flags,
            unsigned idleMs)
        : m_line(line), m_config(config), m_result(result), m_flags(flags), m_idleMs(idleMs),
          m_naksLeft(config.nakTimes) {}

    int Run() {
        m_result = DeviceResult{};
        if (m_config.plainXmodem) return ServePlain();
        if (AwaitStart() != Start::Accepted) return 0;
        return ServeTransfer();
    }

  private:
    enum class Got { Byte, Quiet, End }; // End: stop, idle, or the line is gone
    enum class Start { Accepted, Refused, Ended };
    enum class Rest { Whole, Short, End };

    bool StopRequested() const { return *m_flags.stop || *m_flags.stopAll; }

    void CloseLine() {
        m_line.Close();
        m_result.hungUp = true;
    }

    // The next host byte, waiting at most limitMs (negative: only the idle limit counts).
    Got Next(uint8_t& b, int limitMs) {
        if (!StopRequested() && !m_flags.hangUp->load() && m_line.TakeBuffered(b)) {
            m_result.received.push_back(b);
            return Got::Byte;
        }
        const Clock::time_point begin = Clock::now();
        for (;;) {
            if (StopRequested()) return Got::End;
            if (m_flags.hangUp->exchange(false)) {
                CloseLine();
                return Got::End;
            }
            int slice = kPollSliceMs;
            if (limitMs >= 0) {
                const int left = limitMs - ElapsedMs(begin);
                if (left <= 0) return Got::Quiet;
                slice = std::min(slice, left);
            }
            if (m_idleMs > 0 && m_begun) {
                const int left = int(m_idleMs) - ElapsedMs(m_lastByte);
                if (left <= 0) return Got::End;
                slice = std::min(slice, left);
            }
            const int rc = m_line.ReadByte(b, slice);
            if (rc < 0) {
                m_result.hungUp = true;
                return Got::End;
            }
            if (rc > 0) {
                // Only once the host speaks again is what it left unread stale; dropping it any
                // earlier could take a last answer it is about to read.
                if (!m_begun) m_line.DropStaleReplies();
                m_begun = true;
                m_lastByte = Clock::now();
                m_result.received.push_back(b);
                return Got::Byte;
            }
        }
    }
    void Unread() {
        m_line.Unread();
        m_result.received.pop_back();
    }
    static int ElapsedMs(Clock::time_point since) {
        return int(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    }

    bool SleepMs(unsigned ms) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            if (StopRequested()) return false;
            const auto left = until - Clock::now();
            std::this_thread::sleep_for(
                std::min<Clock::duration>(left, std::chrono::milliseconds(kPollSliceMs)));
        }
        return true;
    }

    bool Send(const Bytes& bytes) {
        m_line.PaceTx(bytes.size());
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = m_line.WriteSome(bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                m_result.hungUp = true;
                return false;
            }
            if (n == 0) {
                if (StopRequested()) return false;
                m_line.WaitWritable(kPollSliceMs);
            }
            done += size_t(n);
        }
        return true;
    }
    bool Reply(uint8_t b) { return SleepMs(m_config.replyDelayMs) && Send(Bytes{b}); }
    bool Answer(uint8_t b) { return m_silent || Reply(b); }

    // --- before the transfer: version query and start command ---

    Start AwaitStart() {
        FrameCollector frame;
        uint8_t b;
        while (Next(b, -1) == Got::Byte) {
            if (!frame.Push(b)) {
                if (!EchoIfAsked(Bytes{b})) return Start::Ended;
                continue;
            }
            const FrameCollector::State state = frame.Current();
            if (state == FrameCollector::Collecting) continue;
            const Bytes bytes = frame.Take();
            if (state == FrameCollector::Complete && bytes[1] == kCmdStart)
                return OnStartCommand(bytes);
            const bool query =
                state == FrameCollector::Complete && bytes[1] == kCmdVersion && CheckByteOk(bytes);
            if (query) m_result.versionQueried = true;
            if (!EchoIfAsked(bytes)) return Start::Ended;
            if (query && !AnswerVersion()) return Start::Ended;
        }
        return Start::Ended;
    }

    // An echoing line gives back every byte before the start command; a whole frame in one go.
    bool EchoIfAsked(const Bytes& bytes) {
        return m_config.versionMode != VersionMode::Echo || Send(bytes);
    }

    bool AnswerVersion() {
        if (m_config.versionMode != VersionMode::Reply) return true;
        const Bytes reply =
            m_config.versionReply.empty() ? BuildVersionReply(m_config) : m_config.versionReply;
        if (!SleepMs(m_config.versionDelayMs)) return false;
        for (int i = 0; i < m_config.versionReplies; ++i) {
            if (i > 0 && !SleepMs(kRepeatGapMs)) return false;
            Bytes bytes;
            for (int n = 0; n < m_config.noiseBytes; ++n)
                bytes.push_back(uint8_t(kNoiseFirst + n % kNoiseSpan));
            const size_t cut = bytes.size() + reply.size() / 2;
            bytes.insert(bytes.end(), reply.begin(), reply.end());
            if (!SendReply(bytes, m_config.splitVersionReply ? cut : bytes.size())) return false;
        }
        return true;
    }
    bool SendReply(const Bytes& bytes, size_t cut) {
        if (cut >= bytes.size()) return Send(bytes);
        return Send(Bytes(bytes.begin(), bytes.begin() + long(cut))) && SleepMs(kSplitGapMs) &&
               Send(Bytes(bytes.begin() + long(cut), bytes.end()));
    }

    Start OnStartCommand(const Bytes& frame) {
        m_result.startSeen = true;
        const bool shaped = frame.size() == kStartPayload + kFrameOverhead;
        m_result.startCheckOk = shaped && CheckByteOk(frame);
        if (shaped) {
            m_result.address = ReadLe32(&frame[3]);
            m_result.size = ReadLe32(&frame[7]);
        }
        if (!m_result.startCheckOk || m_config.refuseStart) {
            Reply(kNak);
            return Start::Refused;
        }
        const uint8_t opener = m_config.opener == Opener::Crc ? kCrcRequest : kAck;
        return Reply(opener) ? Start::Accepted : Start::Ended;
    }

    // --- the block transfer ---

    int ServeTransfer() {
        uint8_t lead;
        bool eots = false;
        while (!m_ended && Next(lead, -1) == Got::Byte) {
            if (lead == kEot) {
                CollectEots();
                eots = true;
                break;
            }
            if (lead == kCan && HostAborted()) break;
            Bytes packet{lead};
            const Rest rest = ReadRest(packet, kBlockSize + kPacketOverhead);
            if (rest == Rest::End) break;
            HandlePacket(packet, rest == Rest::Whole, kStx);
        }
        // The image is kept before the answer goes out: a host that has it may be gone at once.
        const int result = Finish(true);
        if (eots) AnswerEots();
        return result;
    }

    // The standard sender's abort is two CAN bytes where a packet would begin.
    bool HostAborted() {
        uint8_t b;
        if (Next(b, kByteGapMs) != Got::Byte) return false;
        if (b != kCan) {
            Unread();
            return false;
        }
        m_result.hostAborted = true;
        return true;
    }

    // The host writes its EOTs back to back without waiting, then reads the answer.
    void CollectEots() {
        m_result.eotCount = 1;
        uint8_t b;
        while (m_result.eotCount < kMaxEot && Next(b, kEotQuietMs) == Got::Byte) {
            if (b != kEot) {
                Unread(); // the next update's first byte
                return;
            }
            ++m_result.eotCount;
        }
    }

    void AnswerEots() {
        bool answered = false;
        for (int nth = 1; nth <= m_result.eotCount; ++nth)
            answered = AnswerEot(nth) || answered;
        // The host waits for the answer: it must not be lost with a line closed at once.
        if (answered) m_line.Drain(kDrainMs);
    }

    // Answers the `nth` EOT as configured; true when something was sent.
    bool AnswerEot(int nth) {
        if (m_frozen || m_silent) return false;
        const DeviceResult& r = m_result;
        const bool whole = r.startCheckOk && r.image.size() >= r.size;
        switch (m_config.eotReply) {
        case EotReply::Ack:
            if (!whole) return Reply(kNak);
            return nth == 1 && Reply(kAck);
        case EotReply::None:
            return false;
        case EotReply::Nak:
            return Reply(kNak);
        case EotReply::NakThenAck:
            return nth <= 2 && Reply(nth == 1 ? kNak : kAck);
        case EotReply::Cancel:
            return nth == 1 && SleepMs(m_config.replyDelayMs) && Send(Bytes{kCan, kCan});
        case EotReply::Byte:
            return nth == 1 && Reply(m_config.unknownByte);
        }
        return false;
    }

    Rest ReadRest(Bytes& packet, size_t length) {
        uint8_t b;
        while (packet.size() < length) {
            const Got got = Next(b, kByteGapMs);
            if (got == Got::End) return Rest::End;
            if (got == Got::Quiet) return Rest::Short;
            packet.push_back(b);
        }
        return Rest::Whole;
    }

    enum class Verdict { Good, Duplicate, Bad };

    Verdict Check(const Bytes& p, bool whole, uint8_t lead) const {
        if (!whole || p[0] != lead || uint8_t(p[1] + p[2]) != 0xFF) return Verdict::Bad;
        const size_t dataLength = p.size() - kPacketOverhead;
        const uint16_t crc = uint16_t(p[p.size() - 2] << 8 | p[p.size() - 1]);
        if (Crc16Xmodem(&p[3], dataLength) != crc) return Verdict::Bad;
        if (m_haveBlock && p[1] == m_lastBlock) return Verdict::Duplicate;
        const uint8_t expected = m_haveBlock ? uint8_t(m_lastBlock + 1) : 1;
        return p[1] == expected ? Verdict::Good : Verdict::Bad;
    }

    // Answers one packet; sets m_ended when the update is over.
    void HandlePacket(const Bytes& packet, bool whole, uint8_t lead) {
        const int position = m_blocksKept + 1; // the k of the fault settings
        if (m_config.hangupAt == position) {
            CloseLine();
            m_ended = true;
            return;
        }
        if (m_frozen) return;
        const Verdict verdict = Check(packet, whole, lead);
        if (verdict == Verdict::Bad) return OnBadPacket();
        if (m_config.slowAt == position && !SleepMs(m_config.slowMs)) {
            m_ended = true;
            return;
        }
        m_badInRow = 0;
        ++m_result.packets;
        m_result.blockNumbers.push_back(packet[1]);
        if (verdict == Verdict::Duplicate) {
            ++m_result.duplicatePackets;
            m_ended = !Answer(kAck);
            return;
        }
        if (m_config.silentAt > 0 && position >= m_config.silentAt) m_silent = true;
        if (m_config.cancelAt == position) {
            Answer(kCan);
            m_cancelled = m_ended = true;
            return;
        }
        if ((m_config.nakAt == position || m_config.nakEvery) && m_naksLeft > 0) {
            --m_naksLeft;
            m_ended = !Answer(kNak);
            if (m_naksLeft == 0 && m_config.quietAfterNaks) m_frozen = true;
            return;
        }
        Keep(packet);
        if (m_config.nakEvery) m_naksLeft = m_config.nakTimes;
        m_ended = !Answer(AnswerFor(position));
        if (!m_ended && m_config.doubleAckAt == position) m_ended = !Answer(kAck);
        if (!m_ended && m_config.stallAt == position) Stall();
    }

    // Reads nothing more, so the host's writes fill the line, while ACKs keep coming as for
    // packets taken; ends when stopped or when the host has gone.
    void Stall() {
        while (SleepMs(kStallAckMs) && Send(Bytes{kAck})) {
        }
        m_ended = true;
    }

    void OnBadPacket() {
        ++m_result.badPackets;
        if (m_config.badLimit > 0 && ++m_badInRow >= m_config.badLimit) {
            Answer(kCan);
            m_cancelled = m_ended = true;
            return;
        }
        m_ended = !Answer(kNak);
    }

    void Keep(const Bytes& packet) {
        m_result.image.insert(m_result.image.end(), packet.begin() + 3, packet.end() - 2);
        m_lastBlock = packet[1];
        m_haveBlock = true;
        ++m_blocksKept;
    }

    uint8_t AnswerFor(int position) {
        if (m_config.unknownAt == position) return m_config.unknownByte;
        if (m_config.crcAgainAt == position) {
            // Restarted: what came so far is gone, and block 1 is expected again.
            m_result.image.clear();
            m_haveBlock = false;
            return kCrcRequest;
        }
        return kAck;
    }

    int Finish(bool toSize) {
        DeviceResult& r = m_result;
        bool whole = r.eotCount > 0 && !r.hungUp && !m_cancelled;
        if (toSize) {
            whole = whole && r.startCheckOk && r.image.size() >= r.size;
            if (r.image.size() > r.size) r.image.resize(r.size);
        }
        int ok = whole ? 1 : 0;
        if (!m_config.outputPath.empty() && !WriteFile(m_config.outputPath, r.image)) ok = 0;
        return ok;
    }

    // --- plain XMODEM (CRC, 128- and 1024-byte blocks) for standard senders ---

    int ServePlain() {
        if (!Reply(kCrcRequest)) return Finish(false);
        uint8_t lead;
        while (!m_ended) {
            const Got got = Next(lead, m_begun ? -1 : kCrcRepeatMs);
            if (got == Got::Quiet) {
                if (!Reply(kCrcRequest)) break;
                continue;
            }
            if (got == Got::End) break;
            if (lead == kEot) {
                m_result.eotCount = 1;
                // The sender waits for this ACK: it must not be lost with a line closed at once.
                if (Answer(kAck)) m_line.Drain(kDrainMs);
                break;
            }
            if (lead == kCan) {
                m_cancelled = true;
                break;
            }
            ServePlainPacket(lead);
        }
        return Finish(false);
    }

    void ServePlainPacket(uint8_t lead) {
        const size_t block = lead == kSoh ? kShortBlockSize : lead == kStx ? kBlockSize : 0;
        Bytes packet{lead};
        if (block == 0) {
            // Not a packet start: let the line go quiet, then ask again.
            while (ReadRest(packet, packet.size() + 1) == Rest::Whole) {
            }
            if (m_line.IsOpen() && !StopRequested()) OnBadPacket();
            return;
        }
        const Rest rest = ReadRest(packet, block + kPacketOverhead);
        if (rest == Rest::End) {
            m_ended = true;
            return;
        }
        HandlePacket(packet, rest == Rest::Whole, lead);
    }

    Line& m_line;
    const DeviceConfig& m_config;
    DeviceResult& m_result;
    Flags m_flags;
    unsigned m_idleMs;
    bool m_begun = false; // the host has sent its first byte; the idle limit counts from then
    Clock::time_point m_lastByte{};
    bool m_silent = false;
    bool m_frozen = false; // takes and answers nothing more (quietAfterNaks)
    bool m_cancelled = false;
    bool m_ended = false;
    bool m_haveBlock = false;
    uint8_t m_lastBlock = 0;
    int m_blocksKept = 0;
    int m_badInRow = 0;
    int m_naksLeft;
};

} // namespace

struct CSimDevice::Impl {
    Line line;
    std::thread thread;
    std::atomic<bool> stopAll{false};
    std::atomic<bool> hangUp{false};
    std::mutex servingLock;
    bool serving = false;
    int threadResult = 0;
};

CSimDevice::CSimDevice(DeviceConfig config) : m_impl(new Impl), m_config(std::move(config)) {}

CSimDevice::~CSimDevice() {
    Stop();
    Join();
    delete m_impl;
}

std::string CSimDevice::OpenPty() {
    return m_impl->line.OpenPty();
}

int CSimDevice::OpenSerial(const std::string& path, uint32_t baud) {
    return m_impl->line.OpenSerial(path, baud);
}

int CSimDevice::ServeOne(const std::atomic<bool>& stop, unsigned idleTimeoutMs) {
    Impl& impl = *m_impl;
    {
        std::lock_guard<std::mutex> lock(impl.servingLock);
        if (!impl.line.IsOpen()) return 0;
        impl.serving = true;
    }
    impl.line.SetPacing(m_config.paced, m_config.baud);
    Session session(impl.line, m_config, m_result, Flags{&stop, &impl.stopAll, &impl.hangUp},
                    idleTimeoutMs);
    const int result = session.Run();
    std::lock_guard<std::mutex> lock(impl.servingLock);
    impl.serving = false;
    if (impl.hangUp.exchange(false)) {
        impl.line.Close();
        m_result.hungUp = true;
    }
    return result;
}

void CSimDevice::StartThread(unsigned idleTimeoutMs) {
    if (m_impl->thread.joinable()) return;
    m_impl->stopAll = false;
    m_impl->thread = std::thread(
        [this, idleTimeoutMs] { m_impl->threadResult = ServeOne(m_impl->stopAll, idleTimeoutMs); });
}

int CSimDevice::Join() {
    if (m_impl->thread.joinable()) m_impl->thread.join();
    return m_impl->threadResult;
}

void CSimDevice::Stop() {
    m_impl->stopAll = true;
}

int CSimDevice::IsLineOpen() const {
    return m_impl->line.IsOpenForOthers() ? 1 : 0;
}

void CSimDevice::WaitDrained(unsigned maxMs) {
    m_impl->line.Drain(int(maxMs));
}

void CSimDevice::HangUp() {
    std::lock_guard<std::mutex> lock(m_impl->servingLock);
    if (m_impl->serving) {
        m_impl->hangUp = true; // the serving thread closes its own descriptors
        return;
    }
    m_impl->line.Close();
    m_result.hungUp = true;
}

} // namespace devsim
