// The simulated camera's line on POSIX: pseudo-terminal or termios serial device, and the
// emulated wire's pace.
#include "tools/devsim/sim_line.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace devsim {
namespace {

using Clock = CSimLine::Clock;

constexpr int kDrainPollMs = 5;
constexpr int kPollWaitMs = 100;
constexpr int kBannerWaits = 10;
constexpr int kArriveGraceMs = 50;
constexpr std::chrono::microseconds kMinTxSleep{1000};
constexpr std::chrono::microseconds kSpinTail{300};
constexpr size_t kReadChunk = 4096;
constexpr long long kBitsPerByte = 10; // start bit, 8 data bits, stop bit
constexpr long long kNsPerSecond = 1000000000LL;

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

} // namespace

std::string CSimLine::OpenPty() {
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
    SendBanner();
    return name;
}

int CSimLine::OpenSerial(const std::string& path, uint32_t baud) {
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
    m_serialPath = path;
    m_serialBaud = baud;
    SendBanner();
    return 1;
}

int CSimLine::Reopen() {
    if (m_serialPath.empty()) return 0;
    const std::string path = m_serialPath;
    if (!OpenSerial(path, m_serialBaud)) return 0;
    // The hang-up of the old descriptor may reach this one yet: it has to be taken again.
    pollfd pfd{m_fd, 0, 0};
    if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        Close();
        return 0;
    }
    return 1;
}

// A line that takes none of it for a while (nobody at the other end reads) keeps the rest.
void CSimLine::SendBanner() {
    size_t done = 0;
    for (int waits = 0; done < m_banner.size() && waits < kBannerWaits;) {
        const ssize_t n = WriteSome(m_banner.data() + done, m_banner.size() - done);
        if (n < 0) return;
        if (n == 0) {
            WaitWritable(kPollWaitMs);
            ++waits;
        }
        done += size_t(n);
    }
}

void CSimLine::Close() {
    m_open = false;
    CloseFd(m_fd);
    CloseFd(m_slaveFd);
    m_in.clear();
    m_pos = 0;
}

void CSimLine::DropStaleReplies() {
    if (m_slaveFd >= 0) tcflush(m_slaveFd, TCIFLUSH);
}

bool CSimLine::TakeBuffered(uint8_t& out) {
    if (m_pos >= m_in.size()) return false;
    out = m_in[m_pos++];
    return true;
}

int CSimLine::ReadByte(uint8_t& out, int waitMs) {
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

ssize_t CSimLine::WriteSome(const uint8_t* data, size_t length) {
    if (m_fd < 0) return -1;
    const ssize_t n = write(m_fd, data, length);
    if (n >= 0) return n;
    return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
}

void CSimLine::WaitWritable(int waitMs) {
    if (m_fd < 0) return;
    pollfd pfd{m_fd, POLLOUT, 0};
    poll(&pfd, 1, waitMs);
}

// A reply's own wire time is mostly far below what a sleep can hit; it is kept on the clock and
// paid by the next receive, which starts after it, instead of by a sleep of its own.
void CSimLine::PaceTx(size_t count) {
    Pace(m_txFree, count, kMinTxSleep);
}

void CSimLine::Drain(int maxMs) {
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

void CSimLine::Adopt(int fd, int slave) {
    m_fd = fd;
    m_slaveFd = slave;
    m_in.clear();
    m_pos = 0;
    m_rxFree = m_txFree = Clock::time_point{};
    m_open = true;
}

// A wire moves one byte per 10 bit times; each direction keeps its own clock, so that the
// sleeps add up to the wire's time instead of drifting.
void CSimLine::Pace(Clock::time_point& lineFree, size_t count, Clock::duration minSleep) {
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

} // namespace devsim
