// Several simulated cameras at once, each on its own pseudo-terminal, plugged in and pulled out
// at run time, optionally with the sysfs entries and device nodes that a real USB camera has.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/devsim/sim_device.h"
#include "tools/devsim/sim_link.h"

namespace devsim {

// What the fake sysfs tree says about each camera; the serial gets the camera's number.
constexpr char kSimVendorId[] = "1209"; // the id block set aside for tests
constexpr char kSimProductId[] = "0001";
constexpr char kSimManufacturer[] = "Kestrix";
constexpr char kSimProduct[] = "Dash Camera (devsim)";
constexpr char kSimSerialPrefix[] = "DEVSIM-";

struct RackConfig {
    DeviceConfig device;       // every camera's settings; its output path is not used
    std::string outputPattern; // each camera's image file; "%d" becomes its number ("" none)
    std::string sysfsRoot;     // with devDir: the fake tree and the device nodes
    std::string devDir;
    // The cameras that play the faults, versions and capacity of `device`; the others answer as
    // a sound camera of today (version 2.05, capacity code 1) on the same wire. Empty: every
    // camera.
    std::vector<int> faulty;
    long updates = 1; // updates each camera serves per plug (0: until unplugged)
    unsigned idleMs = 0;
};

// One line per event, without its newline; called from the cameras' threads, one at a time.
using RackEvents = std::function<void(const std::string& line)>;

class CCameraRack {
  public:
    CCameraRack(RackConfig config, int cameras, RackEvents events);
    ~CCameraRack(); // unplugs every camera
    CCameraRack(const CCameraRack&) = delete;
    CCameraRack& operator=(const CCameraRack&) = delete;

    int Count() const { return int(m_cameras.size()); }
    // A new pseudo-terminal and a fresh session for camera k; 1 plugged, 0 not (no such camera,
    // already plugged, or its pty, node or sysfs entry could not be made).
    int Plug(int k);
    // Hangs camera k's line up, as a pulled cable does, and removes its node and sysfs entry;
    // 1 unplugged, 0 it was not plugged.
    int Unplug(int k);
    // The pty of a plugged camera, else "".
    std::string PtyPath(int k) const;
    // 1 while some plugged camera still has updates to serve.
    int IsServing() const;
    // Updates served so far, and whether each of them received a whole image.
    long Served() const;
    int AllComplete() const;
    // The image file of camera k ("" none).
    std::string OutputPath(int k) const;

  private:
    struct Camera;
    void Serve(Camera& camera);
    int MakeEntries(Camera& camera);
    int AddLink(Camera& camera, const std::string& path, const std::string& target,
                CLink::Replace replace);
    void RemoveEntries(Camera& camera);
    std::string NextDevnum();
    void Emit(const std::string& line);

    RackConfig m_config;
    RackEvents m_events;
    std::vector<std::unique_ptr<Camera>> m_cameras;
    mutable std::mutex m_lock; // the counts and the event sink
    long m_served = 0;
    bool m_allComplete = true;
    std::atomic<int> m_devnum{0};
};

// A sound camera of today with the wire and the receiver mode of `config`.
DeviceConfig WithoutFaults(const DeviceConfig& config);

// The pattern with each "%d" replaced by `number`; nothing else in it is interpreted.
std::string ExpandCameraPattern(const std::string& pattern, int number);

} // namespace devsim
