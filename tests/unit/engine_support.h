// Shared pieces of the engine tests: a simulated device on a real pseudo-terminal, a session
// connected to it, image files, and the status notifications recorded in order.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "engine/flash.h"
#include "tests/flash_test_access.h"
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

    void OnVersion(const flash::VersionEvent& event) override {
        versions.push_back(event);
        Record(event);
    }
    void OnProgress(const flash::ProgressEvent& event) override { Record(event); }
    void OnEnd(const flash::EndEvent& event) override {
        ends.push_back(event);
        Record(event);
    }
    template <class Event> void Record(const Event& event) {
        flash::StatusNote notes[2];
        const int count = flash::StatusesOf(event, notes);
        for (int i = 0; i < count; ++i) {
            statuses.emplace_back(notes[i].code, notes[i].value);
            if (hook) hook(notes[i].code, notes[i].value);
        }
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

// One session talking to one simulated device over a pseudo-terminal.
class CLinkedSession {
  public:
    CLinkedSession(devsim::DeviceConfig config, const std::vector<uint8_t>& image)
        : m_device(std::move(config)), m_image(image) {
        m_ptyPath = m_device.OpenPty();
        m_flash.SetImagePath(m_image.Path().c_str());
        m_flash.SetEvents(&m_log);
    }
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
    CFLASH m_flash;
};

} // namespace enginetest
