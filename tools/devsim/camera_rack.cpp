// The camera rack: one CSimDevice and one thread per plugged camera, and the files that make a
// plugged camera visible to discovery, removed again when it goes.
#include "tools/devsim/camera_rack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace devsim {
namespace {

constexpr char kTtyPrefix[] = "ttyACM";

int MakeDirs(const std::string& path, std::vector<std::string>* made) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) == 0) {
            if (made) made->push_back(part);
        } else if (errno != EEXIST) {
            return 0;
        }
        if (at == std::string::npos) return 1;
    }
}

int WriteText(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (!file) return 0;
    const bool written = std::fputs(text.c_str(), file) >= 0;
    return std::fclose(file) == 0 && written ? 1 : 0;
}

} // namespace

struct CCameraRack::Camera {
    int number = 0;
    std::mutex lock; // plugged and the entries, between the rack and the camera's own thread
    bool plugged = false;
    std::unique_ptr<CSimDevice> device;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> serving{false};
    std::string pty;
    std::vector<CLink> links;       // the sysfs class entry first, then the device node and the
                                    // tty's device link
    std::vector<std::string> files; // attribute files
    std::vector<std::string> dirs;  // in the order made
};

std::string ExpandCameraPattern(const std::string& pattern, int number) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "%d") == 0) {
            out += std::to_string(number);
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

DeviceConfig WithoutFaults(const DeviceConfig& config) {
    // A sound camera of today: the versions and the capacity are the faulty cameras' own, so that
    // one rack can hold an old or too small camera among sound ones.
    DeviceConfig sound;
    sound.paced = config.paced;
    sound.baud = config.baud;
    sound.plainXmodem = config.plainXmodem;
    return sound;
}

CCameraRack::CCameraRack(RackConfig config, int cameras, RackEvents events)
    : m_config(std::move(config)), m_events(std::move(events)) {
    for (int k = 0; k < cameras; ++k) {
        m_cameras.push_back(std::make_unique<Camera>());
        m_cameras.back()->number = k;
    }
}

CCameraRack::~CCameraRack() {
    for (int k = 0; k < Count(); ++k)
        Unplug(k);
    for (auto& camera : m_cameras)
        if (camera->thread.joinable()) camera->thread.join();
}

int CCameraRack::Plug(int k) {
    if (k < 0 || k >= Count()) return 0;
    Camera& camera = *m_cameras[size_t(k)];
    std::unique_lock<std::mutex> lock(camera.lock);
    if (camera.plugged) return 0;
    // A camera that hung up by itself has left its thread ending; this plug is a new session.
    if (camera.thread.joinable()) camera.thread.join();
    const bool faulty =
        m_config.faulty.empty() ||
        std::find(m_config.faulty.begin(), m_config.faulty.end(), k) != m_config.faulty.end();
    DeviceConfig device = faulty ? m_config.device : WithoutFaults(m_config.device);
    device.outputPath = OutputPath(k);
    camera.device = std::make_unique<CSimDevice>(device);
    camera.pty = camera.device->OpenPty();
    if (camera.pty.empty() || !MakeEntries(camera)) {
        RemoveEntries(camera);
        camera.device.reset();
        return 0;
    }
    camera.plugged = true;
    camera.stop = false;
    camera.serving = true;
    std::string line = "devsim: camera " + std::to_string(k) + " plugged on " + camera.pty;
    if (!m_config.sysfsRoot.empty()) line += " as " + std::string(kTtyPrefix) + std::to_string(k);
    Emit(line);
    camera.thread = std::thread([this, &camera] { Serve(camera); });
    return 1;
}

int CCameraRack::Unplug(int k) {
    if (k < 0 || k >= Count()) return 0;
    Camera& camera = *m_cameras[size_t(k)];
    {
        std::lock_guard<std::mutex> lock(camera.lock);
        if (!camera.plugged) return 0;
        camera.plugged = false;
        camera.stop = true;
        // Discovery loses the camera before its line goes, as with a real cable.
        if (!camera.links.empty()) {
            camera.links.front().Remove();
            camera.links.erase(camera.links.begin());
        }
        camera.device->Stop();
    }
    // The line is closed only once the camera's thread is done with the device's results, and
    // only once no entry leads to it: a pseudo-terminal's number goes to the next one made as soon
    // as it is free, and a node left behind would lead to another program's terminal.
    if (camera.thread.joinable()) camera.thread.join();
    {
        std::lock_guard<std::mutex> lock(camera.lock);
        RemoveEntries(camera);
        camera.device->HangUp();
        camera.device.reset();
    }
    Emit("devsim: camera " + std::to_string(k) + " unplugged");
    return 1;
}

void CCameraRack::Serve(Camera& camera) {
    const std::string name = "devsim: camera " + std::to_string(camera.number) + " ";
    const ServeSummary summary =
        ServeUpdates(*camera.device, camera.stop, m_config.updates, m_config.idleMs,
                     [&](const DeviceResult& r, int complete) {
                         {
                             std::lock_guard<std::mutex> lock(m_lock);
                             ++m_served;
                             m_allComplete = m_allComplete && complete;
                         }
                         Emit(name + DescribeResult(r, complete));
                     });
    camera.serving = false;
    if (!summary.hungUp || camera.stop) return;
    // The camera closed its own line (a hang-up fault): to the host it is gone like a pulled one.
    {
        std::lock_guard<std::mutex> lock(camera.lock);
        if (!camera.plugged) return;
        camera.plugged = false;
        RemoveEntries(camera);
    }
    Emit(name + "unplugged");
}

int CCameraRack::MakeEntries(Camera& camera) {
    if (m_config.sysfsRoot.empty() || m_config.devDir.empty()) return 1;
    const std::string k = std::to_string(camera.number);
    const std::string tty = kTtyPrefix + k;
    const std::string& root = m_config.sysfsRoot;
    const std::string usbDev = "devices/devsim/usb1/1-" + std::to_string(camera.number + 1);
    const std::string ttyDir =
        usbDev + "/1-" + std::to_string(camera.number + 1) + ":1.0/tty/" + tty;
    const std::string node = m_config.devDir + "/" + tty;
    if (!MakeDirs(root + "/class/tty", nullptr) || !MakeDirs(m_config.devDir, nullptr)) return 0;
    // The node claims the camera's number: a live camera of another devsim on this tree keeps it,
    // and nothing of the tree is touched. It also exists before discovery can see the camera.
    if (!AddLink(camera, node, camera.pty, CLink::Replace::Dangling)) return 0;
    if (!MakeDirs(root + "/" + ttyDir, &camera.dirs)) return 0;
    const std::pair<const char*, std::string> attributes[] = {{"idVendor", kSimVendorId},
                                                              {"idProduct", kSimProductId},
                                                              {"manufacturer", kSimManufacturer},
                                                              {"product", kSimProduct},
                                                              {"serial", kSimSerialPrefix + k},
                                                              // New for each plug, as on a bus.
                                                              {"devnum", NextDevnum()}};
    for (const auto& [file, text] : attributes) {
        camera.files.push_back(root + "/" + usbDev + "/" + file);
        if (!WriteText(camera.files.back(), text + "\n")) return 0;
    }
    if (!AddLink(camera, root + "/" + ttyDir + "/device", "../..", CLink::Replace::AnyLink))
        return 0;
    // The class entry goes first when the camera is unplugged: discovery loses it before its line.
    if (!AddLink(camera, root + "/class/tty/" + tty, "../../" + ttyDir, CLink::Replace::AnyLink))
        return 0;
    std::rotate(camera.links.begin(), camera.links.end() - 1, camera.links.end());
    return 1;
}

int CCameraRack::AddLink(Camera& camera, const std::string& path, const std::string& target,
                         CLink::Replace replace) {
    CLink link;
    if (!link.Make(path, target, replace)) return 0;
    camera.links.push_back(std::move(link));
    return 1;
}

std::string CCameraRack::NextDevnum() {
    // A bus numbers its devices 1 to 127 and goes round.
    return std::to_string(m_devnum.fetch_add(1) % 127 + 1);
}

void CCameraRack::RemoveEntries(Camera& camera) {
    for (CLink& link : camera.links)
        link.Remove();
    for (const std::string& file : camera.files)
        unlink(file.c_str());
    for (auto dir = camera.dirs.rbegin(); dir != camera.dirs.rend(); ++dir)
        rmdir(dir->c_str());
    camera.links.clear();
    camera.files.clear();
    camera.dirs.clear();
}

std::string CCameraRack::PtyPath(int k) const {
    if (k < 0 || k >= Count()) return "";
    Camera& camera = *m_cameras[size_t(k)];
    std::lock_guard<std::mutex> lock(camera.lock);
    return camera.plugged ? camera.pty : "";
}

int CCameraRack::IsServing() const {
    for (const auto& camera : m_cameras)
        if (camera->serving) return 1;
    return 0;
}

long CCameraRack::Served() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_served;
}

int CCameraRack::AllComplete() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_allComplete ? 1 : 0;
}

std::string CCameraRack::OutputPath(int k) const {
    return m_config.outputPattern.empty() ? "" : ExpandCameraPattern(m_config.outputPattern, k);
}

void CCameraRack::Emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_events) m_events(line);
}

} // namespace devsim
