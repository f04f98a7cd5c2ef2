// The serial port on POSIX: termios raw 8N1, non-blocking, exclusive.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/platform.h"
#include "serial/serial_port.h"
#include "serial/serial_port_polled.h"

namespace {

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

// Raw 8N1 at `baud`; 0 when the rate is unknown or the driver did not take all of it.
int ConfigureRaw8N1(int fd, speed_t code, const termios& found) {
    termios tio = found;
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0) return 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return 0;
    // tcsetattr succeeds when any part of the settings took: read back what the driver kept.
    termios now{};
    return tcgetattr(fd, &now) == 0 && cfgetispeed(&now) == code && cfgetospeed(&now) == code &&
           (now.c_cflag & (CSIZE | PARENB | CSTOPB)) == CS8;
}

// cdc_acm's nodes: the device's bytes flow as soon as the port opens, within the open itself.
bool IsUsbModem(const char* path) {
    const char* name = std::strrchr(path, '/');
    return std::strncmp(name ? name + 1 : path, "ttyACM", 6) == 0;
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
// has not taken by then is dropped, since it would go out at the restored speed. Returns what the
// driver still holds: a USB modem (cdc_acm) keeps its unsent data through the flush.
int DrainBriefly(int fd) {
    const int64_t deadline = platform::MonotonicMs() + kCloseDrainMs;
    int queued = 0;
    while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0 && platform::MonotonicMs() < deadline)
        poll(nullptr, 0, 1);
    if (queued <= 0) return 0;
    tcflush(fd, TCOFLUSH);
    return ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

#ifdef __linux__
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

// A close with unsent data still queued waits for the driver's closing_wait (cdc_acm: 30 s, and
// only CAP_SYS_ADMIN may change it), also after TCOFLUSH or TCOOFF. That wait gives way to a
// signal, so this one, aimed at the closing thread again and again, cuts it short; its handler
// does nothing.
const int kCloseSignal = SIGRTMIN + 5;
constexpr long kCloseSignalNs = 20 * 1000 * 1000;

void OnCloseSignal(int) {}

bool CloseSignalReady() {
    static const bool ready = [] {
        struct sigaction old {};
        if (sigaction(kCloseSignal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return false;
        struct sigaction sa {};
        sa.sa_handler = OnCloseSignal; // no SA_RESTART: the wait in close must give up
        sigemptyset(&sa.sa_mask);
        return sigaction(kCloseSignal, &sa, nullptr) == 0;
    }();
    return ready;
}

// Closes fd without waiting for the data that the device will never take.
void CloseStalled(int fd) {
    timer_t timer;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = kCloseSignal;
    ev.sigev_notify_thread_id = gettid();
    if (!CloseSignalReady() || timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
        close(fd);
        return;
    }
    sigset_t only, before;
    sigemptyset(&only);
    sigaddset(&only, kCloseSignal);
    pthread_sigmask(SIG_UNBLOCK, &only, &before);
    const itimerspec every{{0, kCloseSignalNs}, {0, kCloseSignalNs}};
    timer_settime(timer, 0, &every, nullptr);
    close(fd);
    timer_delete(timer);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
#else
void CloseStalled(int fd) {
    close(fd);
}
#endif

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

struct CSerialPort::Impl {
    int m_fd = -1;
    // What the port was like before the open, put back when it closes: the next user (or the
    // terminal that --port named) finds it as it was.
    termios m_saved{};
    bool m_wasExclusive = false;
    bool m_echoesAtOpen = false; // settings are put back without echo (a USB modem's node)
};

CSerialPort::CSerialPort() : m_impl(new Impl) {}

CSerialPort::~CSerialPort() {
    Close();
    delete m_impl;
}

int CSerialPort::OpenDevice(const char* path, uint32_t baud) {
    speed_t code;
    if (!BaudCode(baud, &code)) {
        m_lastError = EINVAL;
        return 0;
    }
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m_lastError = errno;
        return 0;
    }
    if (tcgetattr(fd, &m_impl->m_saved) != 0) { // not a terminal
        m_lastError = errno;
        close(fd);
        return 0;
    }
    m_impl->m_fd = fd; // from here on Release() puts back whatever was changed
    m_impl->m_echoesAtOpen = IsUsbModem(path);
    // Raw at once: a USB modem opens cooked, and what the device sent before the open arrives now
    // and would be echoed back to it until the line is raw.
    const bool raw = ConfigureRaw8N1(fd, code, m_impl->m_saved);
    const int rawError = errno;
    m_impl->m_wasExclusive = IsExclusive(fd);
    // TIOCEXCL keeps out other opens of the device (root excepted); the lock also keeps out
    // other programs of ours that run as root.
    if (ioctl(fd, TIOCEXCL) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || !raw) {
        // The terminal settings refused (EINVAL): the device is no serial line.
        const int error = raw ? errno : rawError;
        m_lastError = error == EINVAL ? ENOTTY : error;
        // Nothing of ours is queued: what is belongs to the port's holder and is left alone.
        m_lost = true;
        Release();
        return 0;
    }
    DiscardInput();
    m_lost = false;
    m_lastError = 0;
    m_cancel.store(false);
    return 1;
}

int CSerialPort::IsOpen() const {
    return m_impl->m_fd >= 0 ? 1 : 0;
}

int CSerialPort::IsLost() const {
    return m_impl->m_fd >= 0 && m_lost ? 1 : 0;
}

void CSerialPort::DiscardInput() {
    if (m_impl->m_fd >= 0) tcflush(m_impl->m_fd, TCIFLUSH);
}

int CSerialPort::WriteWithin(const void* buffer, uint32_t length, int64_t limitMs) {
    if (m_impl->m_fd < 0 || m_cancel.load()) {
        m_lastError = 0;
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    const int64_t deadline = platform::MonotonicMs() + limitMs;
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = write(m_impl->m_fd, p + done, length - done);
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
        const int64_t left = deadline - platform::MonotonicMs();
        // Like a driver's write time-out: part of the buffer sent by then counts as sent, but a
        // line that took nothing at all has failed (a device that stopped reading).
        if (left <= 0) {
            m_lastError = 0;
            return done > 0 ? 1 : 0;
        }
        // A cancel does not wait out the time-out of a line that takes nothing.
        if (m_cancel.load()) {
            m_lastError = 0;
            return 0;
        }
        WaitFor(m_impl->m_fd, POLLOUT,
                static_cast<int>(left < kCancelCheckMs ? left : kCancelCheckMs));
    }
    return 1;
}

uint32_t CSerialPort::Read(void* buffer, uint32_t max) {
    if (m_impl->m_fd < 0 || max == 0) return 0;
    ssize_t n;
    do
        n = read(m_impl->m_fd, buffer, max);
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
    } else if (n == 0 && (WaitFor(m_impl->m_fd, POLLIN, 0) & (POLLHUP | POLLERR | POLLNVAL))) {
        // A USB modem that hung up (unplugged) reads 0 bytes for ever, not EIO: only poll says so.
        m_lastError = EIO;
        m_lost = true;
    }
    return 0;
}

void CSerialPort::WaitForInput(int ms) {
    // A hung-up line reads as empty for ever; the next Read still takes what was queued.
    if (WaitFor(m_impl->m_fd, POLLIN, ms) & (POLLHUP | POLLERR | POLLNVAL)) m_lost = true;
}

void CSerialPort::Close() {
    if (m_impl->m_fd < 0) return;
    Release();
}

void CSerialPort::Release() {
    const int stuck = m_lost ? 0 : DrainBriefly(m_impl->m_fd);
    termios back = m_impl->m_saved;
    // The node keeps the settings left at close for its next open, across plugs too, and that
    // open feeds the line discipline what the device queued meanwhile before any program can
    // make the line raw: an echo left on would send it back to the device.
    if (m_impl->m_echoesAtOpen) back.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // A device that takes no data still takes its settings (they go by another way on USB).
    tcsetattr(m_impl->m_fd, TCSANOW, &back);
    // Another holder's exclusive mode (a failed second open) stays theirs.
    if (!m_impl->m_wasExclusive) ioctl(m_impl->m_fd, TIOCNXCL);
    // Closing releases the lock too.
    if (stuck > 0)
        CloseStalled(m_impl->m_fd);
    else
        close(m_impl->m_fd);
    m_impl->m_fd = -1;
    m_lost = false;
}
