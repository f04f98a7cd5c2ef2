// A station's rig for the command line's tests: a fake sysfs tree and device folder with simulated
// cameras, an image to send, and the command line run against them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"
#include "engine_support.h"
#include "tools/devsim/camera_rack.h"

namespace clitest {

// A log whose reader can go away: the station's writes to it then fail, as a full disk's do.
// Read() keeps everything read so far; Open() lets a reader come back.
class CLogPipe {
  public:
    explicit CLogPipe(const std::string& path) : m_path(path) {
        if (mkfifo(path.c_str(), 0600) == 0) Open();
    }
    ~CLogPipe() { Close(); }
    CLogPipe(const CLogPipe&) = delete;
    CLogPipe& operator=(const CLogPipe&) = delete;

    bool Open() {
        Close();
        m_reader = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return m_reader >= 0;
    }
    bool IsOpen() const { return m_reader >= 0; }
    void Close() {
        if (m_reader >= 0) close(m_reader);
        m_reader = -1;
    }
    const std::string& Read() {
        char buffer[4096];
        ssize_t n;
        while (m_reader >= 0 && (n = read(m_reader, buffer, sizeof buffer)) > 0)
            m_logged.append(buffer, size_t(n));
        return m_logged;
    }
    const std::string& Path() const { return m_path; }
    const std::string& Logged() const { return m_logged; }

  private:
    std::string m_path, m_logged;
    int m_reader = -1;
};

using Bytes = std::vector<uint8_t>;
using Env = std::vector<std::pair<std::string, std::string>>;

inline std::string ReadText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline Bytes ReadBytes(const std::string& path) {
    const std::string s = ReadText(path);
    return Bytes(s.begin(), s.end());
}

// How often `what` stands in `text`.
inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class StationRig {
  public:
    // `tune` changes every camera's settings (a fault, a delay).
    explicit StationRig(int cameras, bool paced = false, size_t imageSize = 40 * 1024,
                        const std::function<void(devsim::DeviceConfig&)>& tune = {}) {
        devsim::RackConfig config;
        config.device.paced = paced;
        if (tune) tune(config.device);
        config.outputPattern = m_dir.File("received-%d.bin");
        config.sysfsRoot = m_dir.File("sys");
        config.devDir = m_dir.File("dev");
        config.updates = 0; // as many as the host asks for while plugged in
        m_rack = std::make_unique<devsim::CCameraRack>(config, cameras, nullptr);
        m_image = enginetest::MakeImage(imageSize, 33);
        std::ofstream(m_dir.File("image.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(m_image.data()), std::streamsize(m_image.size()));
        // The trees exist with no camera plugged in, as /sys and /dev do.
        std::filesystem::create_directories(m_dir.File("sys/class/tty"));
        std::filesystem::create_directories(m_dir.File("dev"));
    }
    devsim::CCameraRack& Rack() { return *m_rack; }
    std::string Node(int k) const { return m_dir.File("dev") + "/ttyACM" + std::to_string(k); }
    Bytes Received(int k) const { return ReadBytes(m_rack->OutputPath(k)); }
    const Bytes& Image() const { return m_image; }
    std::string File(const std::string& name) const { return m_dir.File(name); }
    const std::string& Dir() const { return m_dir.Path(); }
    Env Trees() const {
        return {{"KESTRIX_SYSFS_ROOT", m_dir.File("sys")}, {"KESTRIX_DEV_DIR", m_dir.File("dev")}};
    }

    // The command line with this rig's trees, `args` and (unless told otherwise) the image.
    std::unique_ptr<CCliProcess> Cli(std::vector<std::string> args, const char* locale = "C.UTF-8",
                                     bool withImage = true) {
        if (withImage) {
            args.push_back("--image");
            args.push_back(m_dir.File("image.bin"));
        }
        return std::make_unique<CCliProcess>(args, m_dir.Path(), locale, -1, Trees());
    }

  private:
    CTempDir m_dir;
    std::unique_ptr<devsim::CCameraRack> m_rack;
    Bytes m_image;
};

} // namespace clitest
