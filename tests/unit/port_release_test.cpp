// The port is left as it was found: after an update, however it ended, and after an open that
// failed, the terminal has the settings it had before and is not in exclusive mode (unless it
// was already), so the next user can open it and a terminal named as the port is not left raw.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "engine_support.h"
#include "serial/serial_port.h"

namespace {

using namespace enginetest;
using devsim::DeviceConfig;

// --- Contact with the engine's API. ---

// The front end's cancel, from inside the first progress notification (the worker waits there).
void CancelAtFirstProgress(CLinkedSession& link) {
    link.Log().hook = [&link](int code, unsigned) {
        if (code == kStatusProgress) link.Flash().Cancel();
    };
}

// --- The terminal as another user of it sees it. ---

// A descriptor of our own on the terminal, opened before the port and kept open; it sets
// settings that differ from the port's in every field the port touches.
class CTerminalView {
  public:
    explicit CTerminalView(const std::string& path)
        : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        termios t{};
        if (m_fd < 0 || tcgetattr(m_fd, &t) != 0) return;
        t.c_iflag = ICRNL | IXON | IXOFF;
        t.c_oflag = OPOST | ONLCR;
        t.c_cflag |= CSTOPB | CRTSCTS | HUPCL; // a pseudo-terminal takes only 8 data bits
        t.c_lflag = ICANON | ISIG | IEXTEN;
        t.c_cc[VMIN] = 3;
        t.c_cc[VTIME] = 7;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        if (tcsetattr(m_fd, TCSANOW, &t) == 0) tcgetattr(m_fd, &m_before);
    }
    ~CTerminalView() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_fd >= 0 && cfgetospeed(&m_before) == B9600; }
    int Fd() const { return m_fd; }

    bool Exclusive() const {
        int on = -1;
        return ioctl(m_fd, TIOCGEXCL, &on) == 0 && on != 0;
    }
    // An empty text when the settings are the ones from before, else what differs.
    std::string Changed() const {
        termios now{};
        if (tcgetattr(m_fd, &now) != 0) return "tcgetattr failed";
        std::string diff;
        if (now.c_iflag != m_before.c_iflag) diff += " iflag";
        if (now.c_oflag != m_before.c_oflag) diff += " oflag";
        if (now.c_cflag != m_before.c_cflag) diff += " cflag";
        if (now.c_lflag != m_before.c_lflag) diff += " lflag";
        if (std::memcmp(now.c_cc, m_before.c_cc, sizeof now.c_cc) != 0) diff += " cc";
        if (cfgetispeed(&now) != cfgetispeed(&m_before) ||
            cfgetospeed(&now) != cfgetospeed(&m_before))
            diff += " speed";
        return diff;
    }

  private:
    int m_fd;
    termios m_before{};
};

struct UpdateCase {
    const char* name;
    std::function<void(DeviceConfig&)> device;
    bool cancel; // the front end cancels at the first progress notification
    int final;   // the engine's final status before "failed"
};

void PrintTo(const UpdateCase& c, std::ostream* os) {
    *os << c.name;
}

class PortAfterUpdate : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(PortAfterUpdate, IsAsItWasFound) {
    const UpdateCase& c = GetParam();
    DeviceConfig config;
    config.opener = devsim::Opener::Ack;
    if (c.device) c.device(config);
    CLinkedSession link(config, MakeImage(20 * 1024));
    CTerminalView view(link.PortPath());
    ASSERT_TRUE(view.Ok());
    ASSERT_TRUE(link.Connect());
    EXPECT_TRUE(view.Exclusive()) << "the port is exclusive while the update runs";
    EXPECT_NE(view.Changed(), "") << "the port runs raw at its own speed";
    if (c.cancel) CancelAtFirstProgress(link);
    link.RunUpdate();
    ASSERT_FALSE(link.Log().statuses.empty());
    const int last = link.Log().statuses.back().first;
    EXPECT_EQ(last == kStatusFailed ? link.Log().statuses.end()[-2].first : last, c.final);
    EXPECT_FALSE(view.Exclusive());
    EXPECT_EQ(view.Changed(), "");
    CSerialPort next;
    EXPECT_EQ(next.OpenDevice(link.PortPath().c_str(), 115200), 1) << "the next user gets in";
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PortAfterUpdate,
    ::testing::Values(UpdateCase{"Successful", nullptr, false, kStatusDone},
                      UpdateCase{"RefusedByTheDevice",
                                 [](DeviceConfig& d) { d.refuseStart = true; }, false,
                                 kStatusRefused},
                      UpdateCase{"CancelledByTheDevice", [](DeviceConfig& d) { d.cancelAt = 3; },
                                 false, kStatusRefused},
                      UpdateCase{"FailedOnAnUnknownReply", [](DeviceConfig& d) { d.unknownAt = 4; },
                                 false, kStatusLinkError},
                      UpdateCase{"CancelledByTheUser", nullptr, true, kStatusLinkError}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

// A pseudo-terminal with nothing on its master end but our own settings view.
class PortAfterFailedOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[128];
        ASSERT_EQ(openpty(&m_master, &m_slave, name, nullptr, nullptr), 0);
        m_path = name;
    }
    void TearDown() override {
        close(m_master);
        close(m_slave);
    }
    int m_master = -1, m_slave = -1;
    std::string m_path;
};

TEST_F(PortAfterFailedOpen, LeavesNoTrace) {
    struct Case {
        const char* name;
        uint32_t baud;
        bool lockedByAnother;
    } cases[] = {
        {"a rate the port does not take", 12345, false},
        {"another program of ours holds the lock", 921600, true},
    };
    for (const Case& c : cases) {
        CTerminalView view(m_path);
        ASSERT_TRUE(view.Ok()) << c.name;
        if (c.lockedByAnother) {
            ASSERT_EQ(flock(view.Fd(), LOCK_EX | LOCK_NB), 0);
        }
        CSerialPort port;
        EXPECT_EQ(port.OpenDevice(m_path.c_str(), c.baud), 0) << c.name;
        EXPECT_FALSE(view.Exclusive()) << c.name;
        EXPECT_EQ(view.Changed(), "") << c.name;
    }
}

TEST_F(PortAfterFailedOpen, KeepsTheHoldersExclusiveMode) {
    CTerminalView view(m_path);
    ASSERT_TRUE(view.Ok());
    CSerialPort holder, second;
    ASSERT_EQ(holder.OpenDevice(m_path.c_str(), 921600), 1);
    EXPECT_EQ(second.OpenDevice(m_path.c_str(), 115200), 0);
    EXPECT_TRUE(view.Exclusive()) << "a failed second open must not free the holder's port";
    holder.Close();
    EXPECT_FALSE(view.Exclusive());
    EXPECT_EQ(view.Changed(), "");
}

} // namespace
