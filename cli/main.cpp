// kestrix-update: updates cameras from the command line with the same engine as the window.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/texts.h"
#include "build_info.h"
#include "cli/bench_texts.h"
#include "cli/cause.h"
#include "cli/console.h"
#include "cli/image_source.h"
#include "cli/multi.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/run.h"
#include "cli/trace.h"
#include "engine/flash.h"
#include "res/embedded_image.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/dll_search.h"
#include "serial/setupapi_ports.h"
#else
#include "serial/device_text.h"
#include "serial/sysfs_ports.h"
#endif

namespace {

using cli::CConsole;
using cli::CStopSignals;
using cli::Text;

// One camera, shown as it always was: the version line, a progress bar, the outcome's text.
class CSingleView : public cli::IRunView {
  public:
    CSingleView(CConsole& console, cli::CProgress& progress, uint16_t lang, bool events,
                cli::CTrace& trace)
        : m_console(console), m_progress(progress), m_lang(lang), m_events(events), m_trace(trace) {
    }

  private:
    void Event(int code, unsigned value) override {
        m_trace.Status(value, code);
        if (m_events)
            m_console.Out("status " + std::to_string(code) + " " + std::to_string(value) + "\n");
    }
    void Version(unsigned value, uint32_t dbVersion) override {
        char line[96];
        texts::FormatVersionLine(value, dbVersion, line, sizeof line);
        m_console.Out(std::string(line) + "\n");
    }
    void Progress(unsigned value) override {
        m_progress.Update(value, platform::TimeMilliseconds());
    }
    void Closing() override { m_progress.Finish(); }
    void End(int code, const outcome::Outcome& row, bool stopped) override {
        if (code == kStatusDone) m_progress.Complete(platform::TimeMilliseconds());
        m_progress.Finish();
        if (stopped && code != kStatusDone) return;
        if (row.box == outcome::kErrorBox)
            m_console.Err(Text(m_lang, row.textIndex));
        else
            m_console.Out(Text(m_lang, row.textIndex));
    }

    CConsole& m_console;
    cli::CProgress& m_progress;
    uint16_t m_lang;
    bool m_events;
    cli::CTrace& m_trace;
};

int Stopped(CConsole& console, const CStopSignals& stop) {
    console.Err(std::string("kestrix-update: ") + stop.Name() +
                ": the update was stopped; the camera may need to be reconnected\n");
    return cli::kExitSignalBase + stop.Taken();
}

// After the localized text: what happened, in one plain line; in the trace too.
void SayWhy(CConsole& console, cli::CTrace& trace, const CFLASH& flash) {
    const std::string why = cli::DescribeEnd(flash.Ending());
    if (why.empty()) return;
    trace.Note(why);
    console.Err(why + "\n");
}

// The trace's own trouble (a full disk) does not change the outcome, but it is said.
void CloseTrace(CConsole& console, cli::CTrace& trace, const std::string& path) {
    if (!trace.IsOpen()) return;
    if (!trace.Close())
        console.Err("kestrix-update: the trace " + path + " is incomplete: " + trace.Error() +
                    "\n");
}

int RunOne(const std::string& port, const std::string& tracePath,
           const cli::RunSettings& settings) {
    CConsole& console = *settings.console;
    cli::CTrace trace;
    if (!tracePath.empty() && !trace.Open(tracePath)) {
        console.Err("kestrix-update: cannot write the trace " + tracePath + ": " + trace.Error() +
                    "\n");
        return cli::kExitUsage;
    }
    // The view outlives the session, whose worker calls into it until it has ended.
    cli::CProgress progress(stderr, console.ErrIsTerminal() != 0, settings.imageSize,
                            protocol::kMaxBlockSize);
    CSingleView view(console, progress, settings.lang, settings.events, trace);
    cli::CUpdateRun run(view);
    CFLASH flash;
    if (trace.IsOpen()) trace.Note("port " + port);
    std::string why;
    if (cli::OpenPort(flash, port, &why) != 1) {
        trace.Note("cannot open the port: " + why);
        CloseTrace(console, trace, tracePath);
        console.Err("kestrix-update: cannot open port " + port + ": " + why + "\n");
        console.Err(Text(settings.lang, texts::kTextLinkError));
        return kStatusLinkError;
    }
    if (trace.IsOpen()) flash.SetPortTap(&trace);
    flash.SetImagePath(settings.image.c_str());
    flash.SetRequireVersionReply(settings.requireReply);
    // Asleep until a stop signal or the worker's end; then only its return is waited for.
    std::atomic<bool> ended{false};
    flash.SetEndHook([&ended, &settings] {
        ended.store(true);
        settings.stop->Wake();
    });
    if (!run.Start(flash)) {
        console.Err("kestrix-update: the update could not be started\n");
        return cli::kExitNoOutcome;
    }
    bool stopping = false;
    while (!ended.load()) {
        if (settings.stop->Wait(cli::kWaitForever) && !stopping) {
            stopping = true;
            run.Stop();
        }
    }
    while (!flash.Wait(1000)) {
    }
    if (stopping && run.Outcome() != kStatusDone) {
        trace.Note("stopped");
        CloseTrace(console, trace, tracePath);
        return Stopped(console, *settings.stop);
    }
    if (run.Outcome() != kStatusDone) SayWhy(console, trace, flash);
    CloseTrace(console, trace, tracePath);
    if (run.Outcome() == 0) {
        console.Err("kestrix-update: the update ended without an outcome\n");
        return cli::kExitNoOutcome;
    }
    return outcome::For(run.Outcome())->exitCode;
}

#ifndef _WIN32
// The USB serial devices that sysfs lists, narrowed by --match. The trees can be moved for tests.
// `all` counts every USB serial device seen, matching or not.
std::vector<sysfsports::SysfsPort> FindCameras(const std::string& match, size_t* all = nullptr) {
    const std::string root = sysfsports::RootOrDefault(std::getenv(sysfsports::kSysfsRootVariable),
                                                       sysfsports::kDefaultSysfsRoot);
    const std::string dev = sysfsports::RootOrDefault(std::getenv(sysfsports::kDevDirVariable),
                                                      sysfsports::kDefaultDevDir);
    std::vector<sysfsports::SysfsPort> found;
    const std::vector<sysfsports::SysfsPort> ports = sysfsports::ListSysfsPorts(root, dev);
    if (all) *all = ports.size();
    for (const sysfsports::SysfsPort& port : ports)
        if (match.empty() || sysfsports::MatchesPort(port, match)) found.push_back(port);
    return found;
}

cli::FoundCamera AsFound(const sysfsports::SysfsPort& port) {
    cli::FoundCamera camera;
    camera.device = port.device;
    camera.serial = port.serial;
    if (!port.vid.empty() || !port.pid.empty()) camera.usbId = port.vid + ":" + port.pid;
    camera.entryId = port.entryId;
    camera.nodeId = port.nodeId;
    return camera;
}

// Why nothing was found: nothing there, or nothing that the filter lets through.
std::string NothingFound(const std::string& match, size_t all, uint16_t lang) {
    if (match.empty() || all == 0) return cli::BenchText(lang, cli::kBenchNoCamera);
    return cli::BenchText(lang, cli::kBenchNoneMatches, {match, std::to_string(all)});
}
#endif

// The ports to update when none was named. 0 with them; else the exit status.
int ChoosePorts(cli::Options& opt, CConsole& console, uint16_t lang,
                std::vector<cli::FoundCamera>* cameras) {
#ifdef _WIN32
    (void)cameras;
    if (opt.all || opt.list || opt.watch || !opt.match.empty()) {
        console.Err("kestrix-update: --all, --list, --watch and --match are for Linux; on Windows "
                    "name the ports with --port\n");
        return cli::kExitUsage;
    }
    // As the window does: the camera's port among the system's serial ports.
    std::atomic<int> found{0};
    if (!discovery::FindDevicePort(found)) {
        console.Err(Text(lang, texts::kTextNoDevice));
        return kStatusLinkError;
    }
    opt.ports.push_back("COM" + std::to_string(found.load()));
    console.Out(cli::BenchText(lang, cli::kBenchFoundOn, {opt.ports.back()}) + "\n");
    return 0;
#else
    size_t all = 0;
    const std::vector<sysfsports::SysfsPort> found = FindCameras(opt.match, &all);
    if (opt.list) {
        for (const sysfsports::SysfsPort& port : found)
            console.Out(sysfsports::FormatPort(port) + "\n");
        if (found.empty())
            console.Err("kestrix-update: " + cli::BenchText(lang, cli::kBenchNothingToList) + " (" +
                        NothingFound(opt.match, all, lang) + ")\n");
        return -1;
    }
    if (found.empty()) {
        console.Err("kestrix-update: " + NothingFound(opt.match, all, lang) + "\n");
        return kStatusLinkError;
    }
    if (found.size() > 1 && !opt.all) {
        std::string text =
            "kestrix-update: " +
            cli::BenchText(lang, cli::kBenchCamerasFound, {std::to_string(found.size())}) + "\n";
        for (const sysfsports::SysfsPort& port : found)
            text += "  " + sysfsports::FormatPort(port) + "\n";
        console.Err(text);
        return cli::kExitUsage;
    }
    for (const sysfsports::SysfsPort& port : found) {
        opt.ports.push_back(port.device);
        cameras->push_back(AsFound(port));
    }
    if (!opt.all)
        console.Out(
            cli::BenchText(lang, cli::kBenchFoundOn, {devicetext::Shown(opt.ports.back())}) + "\n");
    return 0;
#endif
}

int Main(const std::vector<std::string>& args) {
    CStopSignals stop;
    CConsole console;
#ifdef _WIN32
    const uint16_t lang = GetSystemDefaultLangID();
#else
    const uint16_t lang = texts::LangIdFromEnvironment();
#endif
    cli::Options opt;
    std::string error;
    if (!cli::ParseOptions(args, &opt, &error)) {
        console.Err("kestrix-update: " + error + " (try --help)\n");
        return cli::kExitUsage;
    }
    if (opt.help) {
        console.Out(cli::UsageText());
        return 0;
    }
    if (opt.version) {
        console.Out(cli::VersionText());
        return 0;
    }
#ifndef _WIN32
    // Only cameras get bytes: the build's camera ids unless --match says otherwise.
    if (!cli::ResolveMatch(&opt, KESTRIX_USB_IDS, &error)) {
        console.Err("kestrix-update: " + error + " (try --help)\n");
        return cli::kExitUsage;
    }
#endif
    std::vector<cli::FoundCamera> cameras;
    if (opt.list || (opt.ports.empty() && !opt.watch)) {
        const int chosen = ChoosePorts(opt, console, lang, &cameras);
        if (chosen < 0) return 0; // --list
        if (chosen > 0) return chosen;
    }
    // The image is whole before any byte goes to a camera.
    cli::CImageSource image;
    image.SetInterruptCheck([&stop] { return stop.Take(0) != 0; });
    const int ready = opt.image.empty() ? image.UseBuiltIn(EmbeddedImage(), EmbeddedImageSize())
                                        : image.UseFile(opt.image, protocol::kLargestCapacity);
    if (!ready) {
        if (stop.Taken()) return Stopped(console, stop);
        console.Err("kestrix-update: " + image.Error() + "\n");
        console.Err(Text(lang, texts::kTextReadFileError));
        return kStatusFileError;
    }
    cli::RunSettings settings{&console, &stop, lang, opt.events, image.Path(), image.Size()};
    settings.requireReply = !opt.allowOld && (opt.all || opt.watch || opt.ports.size() > 1);
    if (opt.watch) {
#ifdef _WIN32
        console.Err("kestrix-update: --watch is for Linux\n");
        return cli::kExitUsage;
#else
        const std::string match = opt.match;
        cli::StationOptions station;
        station.logPath = opt.log;
        station.logJson = opt.logJson;
        return cli::RunStation(
            [match] {
                std::vector<cli::FoundCamera> found;
                for (const sysfsports::SysfsPort& port : FindCameras(match))
                    found.push_back(AsFound(port));
                return found;
            },
            station, settings);
#endif
    }
    if (opt.ports.size() == 1) return RunOne(opt.ports[0], opt.trace, settings);
    if (cameras.empty())
        for (const std::string& port : opt.ports) {
            cli::FoundCamera named;
            named.device = port;
            cameras.push_back(named);
        }
    return cli::RunSeveral(cameras, settings);
}

#ifdef _WIN32
std::string FromWide(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}
#endif

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    platform::RestrictDllSearch();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(FromWide(argv[i]));
    return Main(args);
}
#else
int main(int argc, char** argv) {
    return Main(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
