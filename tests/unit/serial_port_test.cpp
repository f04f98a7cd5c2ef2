// The POSIX serial port against a real pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "serial/com_name.h"
#include "serial/serial_port.h"
#include "tests/support/calendar_step.h"

namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal whose master end plays the device.
class SerialPort : public ::testing::Test {
  protected:
    // The port under test opens the slave by its path, while the fixture keeps its own slave
    // descriptor open. That keeps the terminal alive while no port has it open, so a test can
    // close a port and open the same path again.
    void SetUp() override {
        char name[128];
        ASSERT_EQ(openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        termios tio{};
        // Raw mode set through the master applies to the pair's line. In the default mode the line
        // would echo bytes back, hold input until a newline and act on control bytes, so a test's
        // bytes could change before a port's own settings are in place.
        tcgetattr(m_master, &tio);
        cfmakeraw(&tio);
        tcsetattr(m_master, TCSANOW, &tio);
        m_path = name;
    }
    void TearDown() override {
        // A test that closes the master itself sets it to -1. The slave has no such check, so a
        // test that closes it must leave another open descriptor in m_slave.
        if (m_master >= 0) close(m_master);
        close(m_slave);
    }
    // The ASSERT needs a void function, and when it fails it leaves this helper, not the calling
    // test.
    void Send(std::initializer_list<uint8_t> bytes) {
        std::vector<uint8_t> v(bytes);
        ASSERT_EQ(write(m_master, v.data(), v.size()), ssize_t(v.size()));
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the line deliver
    }
    int m_master = -1, m_slave = -1;
    std::string m_path;
};

TEST_F(SerialPort, ReadTakesWhatIsQueuedAndNeverWaits) {
    CSerialPort port;
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
    uint8_t buf[32];
    // The port is open but nothing has been sent, so this times a read of an empty queue. A read
    // that waited for its first byte would exceed the 50 ms.
    auto t0 = Clock::now();
    EXPECT_EQ(port.Read(buf, 16), 0u);
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(50));
    Send({1, 2, 3, 4, 5});
    EXPECT_EQ(port.Read(buf, 16), 5u);
    // Each byte equals its index, so position shows loss or reordering: the read of 0 takes
    // nothing, the read of 16 ends with 15, and the last read starts at 16 and returns the
    // remaining 4.
    Send({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
    EXPECT_EQ(port.Read(buf, 0), 0u);
    ASSERT_EQ(port.Read(buf, 16), 16u);
    EXPECT_EQ(buf[15], 15);
    ASSERT_EQ(port.Read(buf, 16), 4u) << "bytes beyond max stay queued";
    EXPECT_EQ(buf[0], 16);
}

// A device that spoke before the port was opened (a banner at power-up), and once more before
// the next query: neither is read as part of an answer.
TEST_F(SerialPort, WhatTheDeviceQueuedIsDroppedAtTheOpenAndOnRequest) {
    Send({'B', 'O', 'O', 'T', '\r', '\n'});
    CSerialPort port;
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
    uint8_t buf[32];
    EXPECT_EQ(port.Read(buf, 16), 0u) << "queued before the open";
    Send({'h', 'i'});
    port.DiscardInput();
    EXPECT_EQ(port.Read(buf, 16), 0u) << "queued before the discard";
    Send({0x24, 0x56});
    ASSERT_EQ(port.Read(buf, 16), 2u) << "what comes after it is read";
    EXPECT_EQ(buf[0], 0x24);
}

TEST_F(SerialPort, WriteIsBinaryClean) {
    CSerialPort port;
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 115200), 1);
    uint8_t all[256];
    // The 256 values include newline, carriage return, XON, XOFF and the interrupt character. A
    // line left in a text mode would translate, swallow or act on some of them.
    for (int i = 0; i < 256; ++i)
        all[i] = uint8_t(i);
    ASSERT_EQ(port.Write(all, sizeof all), 1);
    uint8_t got[256];
    size_t n = 0;
    // One read may return just part of what was written, so the pieces are gathered until 256
    // bytes are in. The limit of 100 tries counts partial reads as well as failed ones.
    for (int tries = 0; n < sizeof got && tries < 100; ++tries) {
        const ssize_t r = read(m_master, got + n, sizeof got - n);
        if (r > 0)
            n += size_t(r);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(n, sizeof got);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 256), std::vector<uint8_t>(all, all + 256));
}

TEST_F(SerialPort, ReadByteKeepsTheLastByteOfARead) {
    CSerialPort port;
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
    Send({0x15, 0x18, 0x06});
    // 0xEE is a value that none of these tests sends or expects, so a result of 0 or of a sent
    // byte shows that ReadByte stored something.
    uint8_t b = 0xEE;
    EXPECT_EQ(port.ReadByte(&b, 10), 1);
    EXPECT_EQ(b, 0x06);
    // A byte that comes while waiting is taken at once.
    std::thread late([&] {
        // The delay puts the byte well inside the 10-second wait, when the queue is already empty.
        // The 2-second bound below then tells a prompt return from one that sits out the limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint8_t c = 'C';
        (void)!write(m_master, &c, 1);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(port.ReadByte(&b, 10), 1);
    late.join();
    EXPECT_EQ(b, 'C');
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(SerialPort, ReadByteTimesOutAfterItsDuration) {
    CSerialPort port;
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
    for (int seconds : {0, 2}) {
        uint8_t b = 0xEE;
        const auto t0 = Clock::now();
        EXPECT_EQ(port.ReadByte(&b, seconds), 0);
        const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
        EXPECT_EQ(b, 0);
        EXPECT_GE(waited, double(seconds)) << seconds;
        EXPECT_LT(waited, seconds + 0.5) << seconds;
    }
    uint8_t b = 0xEE;
    const auto t0 = Clock::now();
    EXPECT_EQ(port.ReadByteWithin(&b, 300), 0);
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(300));
}

// A station runs for months under NTP: the calendar clock is stepped, by a second or by an hour
// when a machine wakes or a person sets it. A wait is a duration all the same.
TEST_F(SerialPort, ReadByteWaitsItsDurationWhenTheCalendarIsStepped) {
    constexpr int kHour = 3600;
    for (int step : {kHour, -kHour}) {
        CSerialPort port;
        ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
        std::atomic<bool> ended{false};
        double waited = 0;
        std::thread wait([&] {
            uint8_t b = 0xEE;
            const auto t0 = Clock::now();
            EXPECT_EQ(port.ReadByte(&b, 2), 0);
            waited = std::chrono::duration<double>(Clock::now() - t0).count();
            ended = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        calendar_step(step);
        // A wait counted on the calendar would end at once, or an hour late: it is let go.
        for (int i = 0; i < 100 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!ended) port.Cancel();
        wait.join();
        calendar_step(-step);
        EXPECT_GE(waited, 2.0) << step;
        EXPECT_LT(waited, 2.5) << step;
    }
}

TEST_F(SerialPort, AHungUpDeviceEndsTheWaitAtOnce) {
    CSerialPort port;
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
    // With the fixture's slave closed, the port holds the remaining slave descriptor, and closing
    // the master hangs up its line. /dev/null takes the slave's place so that TearDown still has a
    // valid descriptor to close.
    close(m_slave);
    m_slave = open("/dev/null", O_RDONLY);
    close(m_master);
    m_master = -1;
    uint8_t b = 0xEE;
    const auto t0 = Clock::now();
    EXPECT_EQ(port.ReadByte(&b, 10), 0);
    EXPECT_EQ(b, 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(port.Write("x", 1), 0);
}

// A device that takes nothing more: the write would wait out its time-out (5 ms a byte), but a
// Ctrl-C must not.
TEST_F(SerialPort, ACancelEndsAWriteThatTheLineDoesNotTake) {
    CSerialPort port;
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
    const std::vector<uint8_t> more(1 << 20, 0x55); // far beyond what the line holds
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        port.Cancel();
    });
    const auto t0 = Clock::now();
    EXPECT_EQ(port.Write(more.data(), uint32_t(more.size())), 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
    canceller.join();
}

TEST_F(SerialPort, ACancelEndsAWaitAndLaterWritesUntilTheNextOpen) {
    CSerialPort port;
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
    // Cancel comes from a second thread because this one is blocked in ReadByte. The port must
    // outlive that thread, hence the join before the port is used further.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        port.Cancel();
    });
    uint8_t b = 0xEE;
    const auto t0 = Clock::now();
    EXPECT_EQ(port.ReadByte(&b, 10), 0);
    canceller.join();
    EXPECT_EQ(b, 0);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2)) << "the wait did not notice the cancel";
    // The cancel stays in force after the wait it ended, so this write fails although the device
    // is still there. Close followed by OpenDevice clears it.
    EXPECT_EQ(port.Write("x", 1), 0);
    port.Close();
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
    EXPECT_EQ(port.Write("x", 1), 1) << "a new open starts afresh";
}

TEST_F(SerialPort, AClosedPortDoesNothing) {
    CSerialPort port;
    // The first half uses a port that was never opened, the second one that was closed twice.
    // ReadByte still stores 0 in its output when it fails.
    uint8_t buf[4];
    uint8_t b = 0xEE;
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.Write(buf, 4), 0);
    EXPECT_EQ(port.Read(buf, 4), 0u);
    EXPECT_EQ(port.ReadByte(&b, 10), 0);
    EXPECT_EQ(b, 0);
    port.Close();
    ASSERT_EQ(port.OpenDevice(m_path.c_str(), 921600), 1);
    port.Close();
    port.Close();
    EXPECT_EQ(port.IsOpen(), 0);
}

TEST_F(SerialPort, OpenFailsCleanly) {
    CSerialPort port;
    // The same object goes through three failures: no such file, a file that opens but is no
    // terminal, and a real terminal with an unsupported rate. The last two fail after the path is
    // known to exist, and the port must still report itself closed.
    EXPECT_EQ(port.OpenDevice("/dev/nonexistent-tty", 921600), 0);
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.OpenDevice("/dev/null", 921600), 0) << "not a terminal";
    EXPECT_EQ(port.IsOpen(), 0);
    EXPECT_EQ(port.OpenDevice(m_path.c_str(), 12345), 0) << "a rate the driver does not take";
    EXPECT_EQ(port.IsOpen(), 0);
}

TEST_F(SerialPort, TheOpenIsExclusive) {
    CSerialPort first, second;
    ASSERT_EQ(first.OpenDevice(m_path.c_str(), 921600), 1);
    // The different rate does not matter: the second open is refused because the first port still
    // holds the device.
    EXPECT_EQ(second.OpenDevice(m_path.c_str(), 115200), 0);
    EXPECT_EQ(second.IsOpen(), 0);
    first.Close();
    EXPECT_EQ(second.OpenDevice(m_path.c_str(), 115200), 1) << "free again once closed";
}

TEST(ComDeviceName, ShortNamesBelowTenLongFromTen) {
    struct Case {
        int port;
        const wchar_t* name;
    } cases[] = {{1, L"COM1:"},
                 {9, L"COM9:"},
                 {10, L"\\\\.\\COM10"},
                 {12, L"\\\\.\\COM12"},
                 {255, L"\\\\.\\COM255"}};
    // Windows resolves the short form just for COM1 to COM9; from COM10 on the device namespace
    // prefix is needed. The cases 9 and 10 sit on either side of that change.
    for (const Case& c : cases) {
        wchar_t out[32];
        ComDeviceName(c.port, out, 32);
        EXPECT_EQ(std::wcscmp(out, c.name), 0) << c.port;
    }
}

// Every name that reaches one port takes the same lock; other ports take others.
TEST(PortLockName, OneNamePerPortWhateverItsForm) {
    wchar_t com7[96];
    ASSERT_EQ(PortLockName(L"COM7", com7, 96), 1);
    EXPECT_EQ(std::wcsncmp(com7, L"Local\\", 6), 0) << "the session's namespace";
    // Windows accepts a backslash in a kernel object's name just after the namespace prefix, so
    // the search starts past the 6 characters of that prefix.
    EXPECT_EQ(std::wcschr(com7 + 6, L'\\'), nullptr) << "no further namespace in the name";
    struct Case {
        const wchar_t* device;
        bool same;
    } cases[] = {{L"COM7:", true}, {L"\\\\.\\COM7", true},  {L"\\\\?\\COM7", true},
                 {L"com7", true},  {L"Com7:", true},        {L"COM17", false},
                 {L"COM1", false}, {L"\\\\.\\COM70", false}};
    // COM17, COM1 and COM70 share characters with COM7, so comparing a prefix or the last digit
    // alone would confuse them. The other forms differ in prefix, colon or letter case and must
    // give the same lock.
    for (const Case& c : cases) {
        wchar_t out[96];
        ASSERT_EQ(PortLockName(c.device, out, 96), 1);
        EXPECT_EQ(std::wcscmp(out, com7) == 0, c.same) << c.device;
    }
    // A name built for a port number names the lock of that number.
    wchar_t built[32], fromBuilt[96], twelve[96];
    // The builder gives the long form for 12, so this checks that both functions agree on one
    // port.
    ComDeviceName(12, built, 32);
    ASSERT_EQ(PortLockName(built, fromBuilt, 96), 1);
    ASSERT_EQ(PortLockName(L"COM12", twelve, 96), 1);
    EXPECT_EQ(std::wcscmp(fromBuilt, twelve), 0);
}

// A COM port's number, from any form of its name that the lock takes as that port's; the command
// line's --port goes by it.
TEST(ComPortNumber, EachFormOfTheNameGivesItsNumber) {
    struct Case {
        const char* name;
        int number;
    } cases[] = {{"COM7", 7},         {"com12:", 12},    {"\\\\.\\COM3", 3}, {"\\\\?\\com3:", 3},
                 {"Com10000", 10000}, {"/dev/ttyS0", 0}, {"COM", 0},         {"COMX", 0},
                 {"COM7x", 0},        {"LPT1", 0},       {"\\\\.\\", 0},     {"", 0},
                 {"COM123456", 0},    {"\\\\.\\COM", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(ComPortNumber(c.name), c.number) << c.name;
    wchar_t a[96], b[96];
    ASSERT_EQ(PortLockName(L"\\\\?\\com3:", a, 96), 1);
    ASSERT_EQ(PortLockName(L"COM3", b, 96), 1);
    EXPECT_EQ(std::wcscmp(a, b), 0) << "the same port as far as the lock goes";
}

TEST(PortLockName, RefusesWhatDoesNotFit) {
    wchar_t out[96];
    EXPECT_EQ(PortLockName(L"", out, 96), 0);
    // A prefix with nothing after it names no port, just as the empty string does.
    EXPECT_EQ(PortLockName(L"\\\\.\\", out, 96), 0);
    EXPECT_EQ(PortLockName(nullptr, out, 96), 0);
    // The name does not fit in 20 characters. It is refused rather than cut short, since a
    // shortened name could be the same for two ports.
    EXPECT_EQ(PortLockName(L"COM7", out, 20), 0);
    EXPECT_EQ(PortLockName(L"COM7", nullptr, 96), 0);
}

} // namespace
