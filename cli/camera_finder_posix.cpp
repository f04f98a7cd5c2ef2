#include "cli/camera_finder.h"

#include <cstdlib>

#include "build_info.h"
#include "frontend/texts.h"
#include "serial/device_text.h"
#include "serial/sysfs_ports.h"
#include "station/station.h"

namespace cli {

namespace {

// The USB serial devices that sysfs lists, narrowed by --match. The trees can be moved for tests.
// `all` counts every USB serial device seen, matching or not.
std::vector<sysfsports::SysfsPort> FindCameras(const std::string& match, size_t* all = nullptr) {
    const std::string root = sysfsports::RootOrDefault(std::getenv(sysfsports::kSysfsRootVariable),
                                                       sysfsports::kDefaultSysfsRoot);
    const std::string dev = sysfsports::RootOrDefault(std::getenv(sysfsports::kDevDirVariable),
                                                      sysfsports::kDefaultDevDir);
    std::vector<sysfsports::SysfsPort> found;
    const std::vector<sysfsports::SysfsPort> ports = sysfsports::ListSysfsPorts(root, dev);
    // Counted before the filter, so that NothingFound can tell an empty system from a filter that
    // matched nothing.
    if (all) *all = ports.size();
    for (const sysfsports::SysfsPort& port : ports)
        if (match.empty() || sysfsports::MatchesPort(port, match)) found.push_back(port);
    return found;
}

frontend::FoundCamera AsFound(const sysfsports::SysfsPort& port) {
    frontend::FoundCamera camera;
    camera.device = port.device;
    camera.serial = port.serial;
    if (!port.vid.empty() || !port.pid.empty()) camera.usbId = port.vid + ":" + port.pid;
    camera.usbPort = port.usbPort;
    camera.usbDevnum = port.usbDevnum;
    camera.entryId = port.entryId;
    camera.nodeId = port.nodeId;
    return camera;
}

// Why nothing was found: nothing there, or nothing that the filter lets through.
std::string NothingFound(const std::string& match, size_t all, uint16_t lang) {
    if (match.empty() || all == 0) return texts::Format(lang, texts::kStationNoCamera);
    return texts::Format(lang, texts::kStationNoneMatches, {match, std::to_string(all)});
}

} // namespace

int PrepareCameraChoice(Options* opt, std::string* error) {
    // Only cameras get bytes: the build's camera ids unless --match says otherwise.
    return ResolveMatch(opt, KESTRIX_USB_IDS, error);
}

int ChoosePorts(Options& opt, platform::CConsole& console, uint16_t lang,
                std::vector<frontend::FoundCamera>* cameras) {
    size_t all = 0;
    const std::vector<sysfsports::SysfsPort> found = FindCameras(opt.match, &all);
    if (opt.list) {
        for (const sysfsports::SysfsPort& port : found)
            console.Out(sysfsports::FormatPort(port) + "\n");
        if (found.empty())
            console.Err("kestrix-update: " + texts::Format(lang, texts::kStationNothingToList) +
                        " (" + NothingFound(opt.match, all, lang) + ")\n");
        return -1;
    }
    if (found.empty()) {
        console.Err("kestrix-update: " + NothingFound(opt.match, all, lang) + "\n");
        return kStatusLinkError;
    }
    if (found.size() > 1 && !opt.all) {
        std::string text =
            "kestrix-update: " +
            texts::Format(lang, texts::kStationCamerasFound, {std::to_string(found.size())}) + "\n";
        for (const sysfsports::SysfsPort& port : found)
            text += "  " + sysfsports::FormatPort(port) + "\n";
        console.Err(text);
        return kExitUsage;
    }
    for (const sysfsports::SysfsPort& port : found) {
        opt.ports.push_back(port.device);
        cameras->push_back(AsFound(port));
    }
    if (!opt.all)
        console.Out(
            texts::Format(lang, texts::kStationFoundOn, {devicetext::Shown(opt.ports.back())}) +
            "\n");
    return 0;
}

int WatchForCameras(const Options& opt, const station::RunSettings& settings) {
    const std::string match = opt.match;
    station::StationOptions station;
    station.logPath = opt.log;
    station.logJson = opt.logJson;
    station.name = opt.stationName;
    station.statePath = opt.statePath;
    // Under systemd its journal takes the records, with their fields.
    const std::unique_ptr<station::IJournal> journal = station::OpenJournal();
    station.journal = journal.get();
    const std::unique_ptr<station::IServiceManager> service = station::OpenServiceManager();
    station.service = service.get();
    return station::RunStation(
        [match] {
            std::vector<frontend::FoundCamera> found;
            for (const sysfsports::SysfsPort& port : FindCameras(match))
                found.push_back(AsFound(port));
            return found;
        },
        station, settings);
}

} // namespace cli
