#include "cli/camera_finder.h"

#include <atomic>

#include "frontend/texts.h"
#include "serial/setupapi_ports.h"

namespace cli {

// The window's way of finding the camera knows no camera ids to resolve.
int PrepareCameraChoice(Options*, std::string*) {
    return 1;
}

int ChoosePorts(Options& opt, platform::CConsole& console, uint16_t lang,
                std::vector<frontend::FoundCamera>*) {
    if (opt.all || opt.list || opt.watch || !opt.match.empty()) {
        console.Err("kestrix-update: --all, --list, --watch and --match are for Linux; on Windows "
                    "name the ports with --port\n");
        return kExitUsage;
    }
    // As the window does: the camera's port among the system's serial ports.
    std::atomic<int> found{0};
    if (!discovery::FindDevicePort(found)) {
        console.Err(texts::TerminalText(lang, texts::kTextNoDevice));
        return kStatusLinkError;
    }
    opt.ports.push_back("COM" + std::to_string(found.load()));
    console.Out(texts::Format(lang, texts::kStationFoundOn, {opt.ports.back()}) + "\n");
    return 0;
}

int WatchForCameras(const Options&, const station::RunSettings& settings) {
    settings.console->Err("kestrix-update: --watch is for Linux\n");
    return kExitUsage;
}

} // namespace cli
