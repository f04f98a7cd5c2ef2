// kestrix-update: updates cameras from the command line with the same engine as the window.
#include "cli/main.h"

#include "cli/camera_finder.h"
#include "cli/image_source.h"
#include "cli/one_camera.h"
#include "cli/options.h"
#include "cli/several.h"
#include "engine/protocol.h"
#include "frontend/camera_update.h"
#include "frontend/texts.h"
#include "frontend/trace.h"
#include "platform/console.h"
#include "platform/os.h"
#include "platform/stop_signals.h"
#include "res/embedded_image.h"
#include "serial/com_name.h"

namespace cli {

namespace {

// A run that ends before any camera is spoken to still replaces the trace, so that an old one
// is never taken for this run's; it holds why nothing went out.
void TraceEndedEarly(const std::string& path, const std::string& why) {
    if (path.empty()) return;
    frontend::CTrace trace;
    if (!trace.Open(path)) return;
    trace.Note(why);
    trace.Close();
}

// What the trace would be besides itself, "" nothing: the image it would cut short before it is
// read, or the port it would write its text onto.
std::string TraceClash(const Options& opt, const std::vector<frontend::FoundCamera>& cameras) {
    if (opt.trace.empty()) return "";
    if (!opt.image.empty() && platform::SameFile(opt.trace, opt.image)) return "the image";
    std::vector<std::string> ports = opt.ports;
    for (const frontend::FoundCamera& camera : cameras)
        ports.push_back(camera.device);
    const int com = ComPortNumber(opt.trace);
    for (const std::string& port : ports)
        if ((com > 0 && com == ComPortNumber(port)) || platform::SameFile(opt.trace, port))
            return "the camera's port";
    return "";
}

// What every camera's update of this run is given. `found`: the search chose the cameras.
station::RunSettings SettingsFor(const Options& opt, bool found, const CImageSource& image,
                                 platform::CConsole& console, platform::CStopSignals& stop,
                                 uint16_t lang) {
    station::RunSettings settings;
    settings.console = &console;
    settings.stop = &stop;
    settings.events = opt.events;
    settings.imageSize = image.Size();
    settings.update.image = image.Path();
    settings.update.lang = lang;
    // A camera that the search found (no --port) may be any USB serial board: no start command
    // to one that does not answer as a camera, as with several cameras.
    settings.update.requireReply =
        !opt.allowOld && (opt.all || opt.watch || opt.ports.size() > 1 || found);
    settings.update.workerEnded = [&stop] { stop.Wake(); };
    return settings;
}

} // namespace

int Main(const std::vector<std::string>& args) {
    platform::CStopSignals stop;
    platform::CConsole console;
    const uint16_t lang = texts::UserLanguage();
    Options opt;
    std::string error;
    if (!ParseOptions(args, &opt, &error)) {
        console.Err("kestrix-update: " + error + " (try --help)\n");
        return kExitUsage;
    }
    if (opt.help) {
        console.Out(UsageText());
        return 0;
    }
    if (opt.version) {
        console.Out(VersionText());
        return 0;
    }
    if (!PrepareCameraChoice(&opt, &error)) {
        console.Err("kestrix-update: " + error + " (try --help)\n");
        return kExitUsage;
    }
    std::vector<frontend::FoundCamera> cameras;
    int chosen = 0;
    if (opt.list || (opt.ports.empty() && !opt.watch)) {
        chosen = ChoosePorts(opt, console, lang, &cameras);
        if (chosen < 0) return 0; // --list
    }
    // Before anything is written to the trace.
    const std::string clash = TraceClash(opt, cameras);
    if (!clash.empty()) {
        console.Err("kestrix-update: --trace " + opt.trace + " is " + clash +
                    ": the trace needs a file of its own (try --help)\n");
        return kExitUsage;
    }
    if (chosen > 0) {
        TraceEndedEarly(opt.trace, "no camera was updated: none was found");
        return chosen;
    }
    // The image is whole before any byte goes to a camera.
    CImageSource image;
    image.SetInterruptCheck([&stop] { return stop.Take() != 0; });
    const int ready = opt.image.empty() ? image.UseBuiltIn(EmbeddedImage(), EmbeddedImageSize())
                                        : image.UseFile(opt.image, protocol::kLargestCapacity);
    if (!ready) {
        if (stop.Taken()) {
            station::SayStopped(console, stop, 1);
            return frontend::kExitSignalBase + stop.Taken();
        }
        console.Err("kestrix-update: " + image.Error() + "\n");
        console.Err(texts::TerminalText(lang, texts::kTextReadFileError));
        TraceEndedEarly(opt.trace, "the image was refused: " + image.Error());
        return kStatusFileError;
    }
    const station::RunSettings settings =
        SettingsFor(opt, !cameras.empty(), image, console, stop, lang);
    if (opt.watch) return WatchForCameras(opt, settings);
    if (cameras.empty())
        for (const std::string& port : opt.ports) {
            frontend::FoundCamera named;
            named.device = port;
            cameras.push_back(named);
        }
    if (cameras.size() == 1) return RunOne(cameras[0], opt.trace, settings);
    return RunSeveral(cameras, settings);
}

} // namespace cli
