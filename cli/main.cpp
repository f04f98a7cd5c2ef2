// kestrix-update: updates the camera from the command line with the same engine as the window.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/texts.h"
#include "cli/console.h"
#include "cli/image_source.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "engine/flash.h"
#include "res/embedded_image.h"

#ifdef _WIN32
#include <windows.h>

#include "serial/setupapi_ports.h"
#else
#include <signal.h>
#include <time.h>
#endif

namespace {

using platform::PathString;

constexpr int kExitNoOutcome = 1;
constexpr int kExitSignalBase = 128;
// How often the main thread looks for a stop signal while the update runs.
constexpr int kStopCheckMs = 20;

std::string Text(uint16_t lang, int index) {
    // Message box texts break lines with CR LF; a terminal wants LF.
    std::string line;
    for (char c : texts::ToUtf8(texts::TextFor(lang, index)))
        if (c != '\r') line += c;
    return line + "\n";
}

// The signals that stop an update. They are blocked in every thread and taken by the main thread
// when it looks, so no handler runs and nothing global is needed; a closed pipe is no signal at
// all, only a failed write.
class CStopSignals {
  public:
    CStopSignals() {
#ifndef _WIN32
        sigemptyset(&m_set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&m_set, sig);
        pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
        signal(SIGPIPE, SIG_IGN);
#endif
    }
    // The stop signal that came within `waitMs` (or earlier), 0 if none.
    int Take(int waitMs) {
#ifdef _WIN32
        Sleep(static_cast<DWORD>(waitMs));
#else
        const timespec wait{waitMs / 1000, (waitMs % 1000) * 1000000L};
        const int sig = sigtimedwait(&m_set, nullptr, &wait);
        if (sig > 0 && m_signal == 0) m_signal = sig;
#endif
        return m_signal;
    }
    int Taken() const {
        return m_signal;
    }
    const char* Name() const {
#ifndef _WIN32
        if (m_signal == SIGINT) return "interrupted";
        if (m_signal == SIGTERM) return "terminated";
        if (m_signal == SIGHUP) return "the terminal was closed";
#endif
        return "stopped";
    }

  private:
#ifndef _WIN32
    sigset_t m_set;
#endif
    int m_signal = 0;
};

// One update of one camera: its session, and what its notifications have shown so far.
class CUpdateRun {
  public:
    CUpdateRun(cli::CConsole& console, uint16_t lang, bool events)
        : m_console(console), m_lang(lang), m_events(events) {}

    // Everything set, then the worker is started; 0 when it could not be.
    int Start(CFLASH& flash, cli::CProgress& progress) {
        m_flash = &flash;
        m_progress = &progress;
        flash.SetStatusSink([this](unsigned value, int code) { OnStatus(value, code); });
        return flash.StartUpdateThread();
    }
    // From the main thread: the outcome that follows is the stop's, not a failure to show.
    void Stop() {
        m_stopped.store(true);
        m_flash->Cancel();
    }
    // The final status seen (3, or a failure code); 0 when none came.
    int Outcome() const { return m_outcome.load(); }

  private:
    void OnStatus(unsigned value, int code) {
        if (m_events)
            m_console.Out("status " + std::to_string(code) + " " + std::to_string(value) + "\n");
        if (code == kStatusProgress) {
            m_progress->Update(value, platform::TimeMilliseconds());
            return;
        }
        if (code == kStatusVersion) {
            char line[96];
            texts::FormatVersionLine(value, m_flash->ReadDatabaseVersion(), line, sizeof line);
            m_console.Out(std::string(line) + "\n");
            return;
        }
        const outcome::Outcome* row = outcome::For(code);
        if (!row) return;
        if (code == kStatusDone) m_progress->Complete(platform::TimeMilliseconds());
        m_progress->Finish();
        if (!row->ends) return;
        m_outcome.store(code);
        if (m_stopped.load() && code != kStatusDone) return;
        if (row->box == outcome::kErrorBox)
            m_console.Err(Text(m_lang, row->textIndex));
        else
            m_console.Out(Text(m_lang, row->textIndex));
    }

    cli::CConsole& m_console;
    uint16_t m_lang;
    bool m_events;
    CFLASH* m_flash = nullptr;
    cli::CProgress* m_progress = nullptr;
    std::atomic<bool> m_stopped{false};
    std::atomic<int> m_outcome{0};
};

#ifdef _WIN32
PathString ToPath(const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], static_cast<int>(w.size()));
    w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return w;
}
std::string FromWide(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}
#else
PathString ToPath(const std::string& s) {
    return s;
}
#endif

// Why the port did not open, in a user's words.
std::string PortError() {
#ifdef _WIN32
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "no such port";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "busy: another program is using it";
    default:
        return "it cannot be opened";
    }
#else
    const int e = errno;
    switch (e) {
    case ENOENT:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied";
    case EBUSY:
    case EWOULDBLOCK:
        return "busy: another program is using it";
    case ENOTTY:
    case EINVAL:
        return "not a terminal (not a serial port)";
    default:
        return std::strerror(e);
    }
#endif
}

int OpenPort(CFLASH& flash, const std::string& port) {
#ifdef _WIN32
    if (const int n = cli::ComPortNumber(port)) return flash.OpenLink(n);
#endif
    return flash.OpenLinkDevice(ToPath(port).c_str());
}

int Stopped(cli::CConsole& console, const CStopSignals& stop) {
    console.Err(std::string("kestrix-update: ") + stop.Name() +
                ": the update was stopped; the camera may need to be reconnected\n");
    return kExitSignalBase + stop.Taken();
}

int RunUpdate(const cli::Options& opt, uint16_t lang, cli::CConsole& console, CStopSignals& stop) {
    // The image is whole before any byte goes to the camera.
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
    // The run outlives the session, whose worker calls into it until it has ended.
    cli::CProgress progress(stderr, console.ErrIsTerminal() != 0, image.Size(),
                            flash::kMaxBlockSize);
    CUpdateRun run(console, lang, opt.events);
    CFLASH flash;
    if (!OpenPort(flash, opt.port)) {
        console.Err("kestrix-update: cannot open port " + opt.port + ": " + PortError() + "\n");
        console.Err(Text(lang, texts::kTextLinkError));
        return kStatusLinkError;
    }
    flash.SetImagePath(image.Path().c_str());
    if (!run.Start(flash, progress)) {
        console.Err("kestrix-update: the update could not be started\n");
        return kExitNoOutcome;
    }
    bool stopping = false;
    while (!flash.Wait(0)) {
        if (stop.Take(kStopCheckMs) && !stopping) {
            stopping = true;
            run.Stop();
        }
    }
    if (stopping && run.Outcome() != kStatusDone) return Stopped(console, stop);
    if (run.Outcome() == 0) {
        console.Err("kestrix-update: the update ended without an outcome\n");
        return kExitNoOutcome;
    }
    return outcome::For(run.Outcome())->exitCode;
}

int Main(const std::vector<std::string>& args) {
    CStopSignals stop;
    cli::CConsole console;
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
    if (opt.port.empty()) {
#ifdef _WIN32
        // As the window does: the camera's port among the system's serial ports.
        std::atomic<int> found{0};
        if (!discovery::FindDevicePort(found)) {
            console.Err(Text(lang, texts::kTextNoDevice));
            return kStatusLinkError;
        }
        opt.port = "COM" + std::to_string(found.load());
        console.Out("Camera found on " + opt.port + "\n");
#else
        console.Err("kestrix-update: --port is required (try --help)\n");
        return cli::kExitUsage;
#endif
    }
    return RunUpdate(opt, lang, console, stop);
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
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
