// Shared pieces of the engine tests: a simulated device on a real pseudo-terminal, a session
// connected to it, image files, and the status notifications recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "engine/flash.h"
#include "tests/flash_test_access.h"
#include "tests/status_numbers.h"
#include "tools/devsim/sim_device.h"

namespace enginetest {

using Status = std::pair<int, unsigned>; // code, value

// Records every event as the status numbers it stands for, and the events themselves; an
// optional hook runs inside the event, while the sender waits, as a window's handler would.
struct CStatusLog final : flash::IEvents {
    std::vector<Status> statuses;
    std::vector<flash::VersionEvent> versions;
    std::vector<flash::EndEvent> ends;
    std::function<void(int code, unsigned value)> hook;

    CStatusNumbers numbers{[this](unsigned value, int code) {
        statuses.emplace_back(code, value);
        if (hook) hook(code, value);
    }};

    void OnVersion(const flash::VersionEvent& event) override {
        versions.push_back(event);
        numbers.Tell(event);
    }
    void OnProgress(const flash::ProgressEvent& event) override { numbers.Tell(event); }
    void OnEnd(const flash::EndEvent& event) override {
        ends.push_back(event);
        numbers.Tell(event);
    }
    std::vector<int> Codes() const {
        std::vector<int> codes;
        for (const Status& s : statuses)
            codes.push_back(s.first);
        return codes;
    }
    std::vector<unsigned> Values(int code) const {
        std::vector<unsigned> values;
        for (const Status& s : statuses)
            if (s.first == code) values.push_back(s.second);
        return values;
    }
};

// A file that is removed again when the test ends.
class CTempFile {
  public:
    explicit CTempFile(const std::vector<uint8_t>& bytes) {
        char name[] = "/tmp/kestrix-test-XXXXXX";
        const int fd = mkstemp(name);
        m_path = name;
        if (fd >= 0) {
            if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
                m_path.clear();
            close(fd);
        }
    }
    ~CTempFile() {
        if (!m_path.empty()) unlink(m_path.c_str());
    }
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
};

// Deterministic image content with the database version at offset 8.
inline std::vector<uint8_t> MakeImage(size_t size, uint32_t dbVersion = 20) {
    std::vector<uint8_t> image(size);
    uint32_t x = 0x12345678;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        image[i] = static_cast<uint8_t>(x >> 16);
    }
    for (size_t i = 0; i < 4 && 8 + i < size; ++i)
        image[8 + i] = uint8_t(dbVersion >> (8 * i));
    return image;
}

// A session's clock in a test: the system's, except that a wait for a device that has nothing
// more to say is over at once, and the clock moves on by what was left of it. A device has
// nothing more to say when it waits for the host alone and the host has written all it took and
// read all it wrote; and a device that reads nothing more never takes a write that finds the line
// full. A silent device then costs no real seconds, while a slow one, or a reply on its way,
// still takes its real time: what the session does is what it does on the system's
// clock. The tests of the waits themselves use the system's clock.
class CDeviceClock final : public flash::IWaits, public IPortTap {
  public:
    explicit CDeviceClock(const devsim::CSimDevice& device) : m_device(device) {}

    int ReadReply(CSerialPort& port, uint8_t* last, int64_t ms) override {
        const int64_t deadline = Milliseconds() + ms;
        for (;;) {
            const int64_t left = deadline - Milliseconds();
            if (left < 0) return 0;
            const int64_t slice = left < kSliceMs ? left : kSliceMs;
            const int64_t before = Milliseconds();
            if (port.ReadByteWithin(last, slice)) return 1;
            // Over before its time without a byte: a hang-up or a cancel.
            if (Milliseconds() - before < slice) return 0;
            if (DeviceIsDone()) {
                m_skippedMs += deadline - Milliseconds() + 1;
                return 0;
            }
        }
    }
    // A device that reads nothing more never takes what the line holds no room for: the write
    // ends as soon on a shorter limit as on its own.
    int Write(CSerialPort& port, const uint8_t* data, uint32_t length) override {
        if (!m_device.StoppedReading()) return port.Write(data, length);
        const int64_t before = Milliseconds();
        const int64_t limit = CSerialPort::WriteLimitMs(length);
        const int written =
            port.WriteWithin(data, length, kFullLineMs < limit ? kFullLineMs : limit);
        const int64_t took = Milliseconds() - before;
        if (took < limit) m_skippedMs += limit - took;
        return written;
    }
    void Sleep(unsigned ms) override {
        if (DeviceIsDone())
            m_skippedMs += ms;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    int64_t Milliseconds() override { return Now(); }
    // The session's time, from any thread once its worker has ended.
    int64_t Now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               m_skippedMs;
    }

    // Until the device has taken all the host wrote and waits for more, at most `ms`.
    bool AwaitDeviceTookAll(int ms) const {
        for (int waited = 0; waited < ms; waited += 5) {
            uint64_t taken = 0, given = 0;
            if (m_device.Quiet(&taken, &given) && taken == m_sent) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void Sent(const uint8_t*, uint32_t length) override { m_sent += length; }
    void Received(const uint8_t*, uint32_t length) override { m_received += length; }

  private:
    static constexpr int64_t kSliceMs = 5;
    // Long enough for the pseudo-terminal to pass on to its far end what it will take.
    static constexpr int64_t kFullLineMs = 50;

    bool DeviceIsDone() const {
        uint64_t taken = 0, given = 0;
        return m_device.Quiet(&taken, &given) && taken == m_sent && given == m_received;
    }

    const devsim::CSimDevice& m_device;
    std::atomic<uint64_t> m_sent{0}, m_received{0};
    int64_t m_skippedMs = 0;
};

// One session talking to one simulated device over a pseudo-terminal, on the device's clock
// (CDeviceClock) unless a test asks for the system's.
class CLinkedSession {
  public:
    CLinkedSession(devsim::DeviceConfig config, const std::vector<uint8_t>& image)
        : m_device(std::move(config)), m_image(image), m_clock(m_device) {
        m_ptyPath = m_device.OpenPty();
        m_flash.SetImagePath(m_image.Path().c_str());
        m_flash.SetEvents(&m_log);
        m_flash.SetPortTap(&m_clock);
        FlashTestAccess::SetWaits(m_flash, &m_clock);
    }
    // The waits of a user's update: real seconds, on the system's clock.
    void UseSystemClock() { FlashTestAccess::SetWaits(m_flash, nullptr); }
    ~CLinkedSession() {
        m_flash.Wait(60000);
        m_device.Stop();
        m_device.Join();
    }

    // Opens the session's link and starts the device's side.
    bool Connect() {
        if (m_ptyPath.empty() || !m_flash.OpenLinkDevice(m_ptyPath.c_str())) return false;
        m_device.StartThread(20000);
        return true;
    }
    // A whole update on the worker thread, as the window runs it; returns when it has ended.
    void RunUpdate() {
        ASSERT_EQ(m_flash.StartUpdateThread(), 1);
        ASSERT_EQ(m_flash.Wait(120000), 1) << "the worker did not end";
    }
    // Waits for the device's side to finish its update.
    void FinishDevice() { m_device.Join(); }
    // Ends the device's side now, for a test that stops before the device would.
    void StopDevice() {
        m_device.Stop();
        m_device.Join();
    }

    CFLASH& Flash() { return m_flash; }
    const CDeviceClock& Clock() const { return m_clock; }
    CStatusLog& Log() { return m_log; }
    devsim::CSimDevice& Device() { return m_device; }
    // What the device received, once its thread has ended: it appends while it serves.
    const devsim::DeviceResult& Received() {
        m_device.Join();
        return m_device.Result();
    }
    const std::string& PortPath() const { return m_ptyPath; }
    const std::string& ImagePath() const { return m_image.Path(); }

  private:
    devsim::CSimDevice m_device;
    CTempFile m_image;
    std::string m_ptyPath;
    CStatusLog m_log; // before the session: its worker writes here until it has ended
    CDeviceClock m_clock;
    CFLASH m_flash;
};

} // namespace enginetest
