// The serial port on POSIX: termios raw 8N1, non-blocking, exclusive.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "serial/serial_port.h"

namespace {

constexpr unsigned kWriteMsPerByte = 5;
constexpr unsigned kWriteMsConstant = 100;
constexpr uint32_t kReadByteChunk = 10;
constexpr int64_t kCloseDrainMs = 100;

struct BaudEntry {
    uint32_t rate;
    speed_t code;
};

constexpr BaudEntry kBaudRates[] = {
    {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
};

int BaudCode(uint32_t baud, speed_t* code) {
    for (const BaudEntry& e : kBaudRates) {
        if (e.rate == baud) {
            *code = e.code;
            return 1;
        }
    }
    return 0;
}

int ConfigureRaw8N1(int fd, uint32_t baud, const termios& found) {
    speed_t code;
    if (!BaudCode(baud, &code)) return 0;
    termios tio = found;
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0) return 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return 0;
    // tcsetattr succeeds when any part of the settings took: read back what the driver kept.
    termios now{};
    return tcgetattr(fd, &now) == 0 && cfgetispeed(&now) == code && cfgetospeed(&now) == code &&
           (now.c_cflag & (CSIZE | PARENB | CSTOPB)) == CS8;
}

bool IsExclusive(int fd) {
#ifdef TIOCGEXCL
    int on = 0;
    return ioctl(fd, TIOCGEXCL, &on) == 0 && on != 0;
#else
    (void)fd;
    return false;
#endif
}

// Gives the device a moment to take what is still queued for it (the last EOT bytes); what it
// has not taken by then is dropped, since it would go out at the restored speed.
void DrainBriefly(int fd) {
    const int64_t deadline = platform::TimeMilliseconds() + kCloseDrainMs;
    int queued = 0;
    while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 &&
           platform::TimeMilliseconds() < deadline)
        poll(nullptr, 0, 1);
    if (queued > 0) tcflush(fd, TCOFLUSH);
}

// Waits until `events` are possible on fd or `timeoutMs` has passed; revents, 0 on time-out.
short WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int r;
    do
        r = poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0 ? p.revents : 0;
}

} // namespace

CSerialPort::CSerialPort() : m_fd(-1), m_lost(false), m_saved{}, m_wasExclusive(false) {}

CSerialPort::~CSerialPort() {
    Close();
}

int CSerialPort::OpenDevice(const char* path, uint32_t baud) {
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_lastError = errno;
        return 0;
    }
    if (tcgetattr(fd, &m_saved) != 0) { // not a terminal
        m_lastError = errno;
        close(fd);
        return 0;
    }
    m_wasExclusive = IsExclusive(fd);
    m_fd = fd; // from here on Release() puts back whatever was changed
    // TIOCEXCL keeps out other opens of the device (root excepted); the lock also keeps out
    // other programs of ours that run as root.
    if (ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        !ConfigureRaw8N1(fd, baud, m_saved)) {
        // The terminal settings refused (EINVAL): the device is no serial line.
        m_lastError = errno == EINVAL ? ENOTTY : errno;
        Release();
        return 0;
    }
    m_lost = false;
    m_lastError = 0;
    m_cancel.store(false);
    return 1;
}

int CSerialPort::IsOpen() const {
    return m_fd >= 0 ? 1 : 0;
}

int CSerialPort::IsLost() const {
    return m_fd >= 0 && m_lost ? 1 : 0;
}

int CSerialPort::Write(const void* buffer, uint32_t length) {
    if (m_fd < 0 || m_cancel.load()) {
        m_lastError = 0;
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    const int64_t deadline =
        platform::TimeMilliseconds() + int64_t{kWriteMsPerByte} * length + kWriteMsConstant;
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = write(m_fd, p + done, length - done);
        if (n > 0) {
            TapSent(p + done, static_cast<uint32_t>(n));
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            m_lastError = errno;
            m_lost = true;
            return 0;
        }
        const int64_t left = deadline - platform::TimeMilliseconds();
        // Like a driver's write time-out: part of the buffer sent by then counts as sent, but a
        // line that took nothing at all has failed (a device that stopped reading).
        if (left <= 0) {
            m_lastError = 0;
            return done > 0 ? 1 : 0;
        }
        WaitFor(m_fd, POLLOUT, static_cast<int>(left));
    }
    return 1;
}

uint32_t CSerialPort::Read(void* buffer, uint32_t max) {
    if (m_fd < 0 || max == 0) return 0;
    ssize_t n;
    do
        n = read(m_fd, buffer, max);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        TapReceived(buffer, static_cast<uint32_t>(n));
        return static_cast<uint32_t>(n);
    }
    // A raw terminal with VMIN 0 reads 0 bytes when nothing is queued; EIO means the other side
    // hung up.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        m_lastError = errno;
        m_lost = true;
    }
    // An empty read is also what a hung-up line gives (VMIN 0): only poll tells them apart.
    if (n == 0 && (WaitFor(m_fd, POLLIN, 0) & POLLHUP)) m_lost = true;
    return 0;
}

int CSerialPort::ReadByte(uint8_t* out, int seconds) {
    const int64_t t0 = platform::TimeSeconds();
    *out = 0;
    if (m_fd < 0) return 0;
    uint8_t chunk[kReadByteChunk];
    for (;;) {
        const uint32_t n = Read(chunk, sizeof chunk);
        if (n > 0) {
            *out = chunk[n - 1]; // the last byte of a read is the one that counts
            return 1;
        }
        if (m_lost || m_cancel.load() || platform::TimeSeconds() - t0 > seconds) return 0;
        // Sleep in poll until a byte comes or the clock passes t0 + seconds + 1, the first
        // whole second at which the wait is over.
        const int64_t left = (t0 + seconds + 1) * 1000 - platform::TimeMilliseconds();
        const short revents = WaitFor(
            m_fd, POLLIN,
            static_cast<int>(left < 1 ? 1 : (left > kCancelCheckMs ? kCancelCheckMs : left)));
        // A hung-up line reads as empty for ever; the next Read still takes what was queued.
        if (revents & (POLLHUP | POLLERR | POLLNVAL)) m_lost = true;
    }
}

void CSerialPort::Close() {
    if (m_fd < 0) return;
    Release();
}

void CSerialPort::Release() {
    if (!m_lost) DrainBriefly(m_fd);
    tcsetattr(m_fd, TCSANOW, &m_saved);
    // Another holder's exclusive mode (a failed second open) stays theirs.
    if (!m_wasExclusive) ioctl(m_fd, TIOCNXCL);
    close(m_fd); // releases the lock too
    m_fd = -1;
    m_lost = false;
}
