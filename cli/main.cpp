// kestrix-update: updates the camera from the command line with the same engine as the window.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/outcome.h"
#include "app/texts.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "engine/flash.h"
#include "res/embedded_image.h"

#ifdef _WIN32
#include <atomic>
#include <io.h>
#include <windows.h>

#include "serial/setupapi_ports.h"
#define isatty _isatty
#define fileno _fileno
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using platform::PathString;

constexpr int kExitNoOutcome = 1;

std::string Text(uint16_t lang, int index) {
    return texts::ToUtf8(texts::TextFor(lang, index));
}

// Message box texts break lines with CR LF; a terminal wants LF.
void PrintText(FILE* out, uint16_t lang, int index) {
    std::string line;
    for (char c : Text(lang, index))
        if (c != '\r') line += c;
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

// One update of one camera: its session, and what its notifications have shown so far.
class CUpdateRun {
  public:
    CUpdateRun(uint16_t lang, bool events) : m_lang(lang), m_events(events) {}

    // Everything set, then the worker is started; 0 when it could not be.
    int Start(CFLASH& flash, cli::CProgress& progress) {
        m_flash = &flash;
        m_progress = &progress;
        flash.SetStatusSink([this](unsigned value, int code) { OnStatus(value, code); });
        return flash.StartUpdateThread();
    }
    // The final status seen (3, or a failure code); 0 when none came.
    int Outcome() const { return m_outcome; }

  private:
    void OnStatus(unsigned value, int code) {
        if (m_events) {
            std::printf("status %d %u\n", code, value);
            std::fflush(stdout);
        }
        if (code == kStatusProgress) {
            m_progress->Update(value, platform::TimeMilliseconds());
            return;
        }
        if (code == kStatusVersion) {
            char line[96];
            texts::FormatVersionLine(value, m_flash->ReadDatabaseVersion(), line, sizeof line);
            std::printf("%s\n", line);
            std::fflush(stdout);
            return;
        }
        const outcome::Outcome* row = outcome::For(code);
        if (!row) return;
        if (code == kStatusDone) m_progress->Complete(platform::TimeMilliseconds());
        m_progress->Finish();
        if (!row->ends) return;
        PrintText(row->box == outcome::kErrorBox ? stderr : stdout, m_lang, row->textIndex);
        m_outcome = code;
    }

    uint16_t m_lang;
    bool m_events;
    CFLASH* m_flash = nullptr;
    cli::CProgress* m_progress = nullptr;
    int m_outcome = 0;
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

// The built-in image goes to a private temporary file, since the engine reads a file.
class CTempImage {
  public:
    int Write() {
#ifdef _WIN32
        wchar_t dir[MAX_PATH], name[MAX_PATH];
        if (!GetTempPathW(MAX_PATH, dir) || !GetTempFileNameW(dir, L"kxu", 0, name)) return 0;
        m_path = name;
        HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 0;
        DWORD written = 0;
        const BOOL ok = WriteFile(h, EmbeddedImage(), static_cast<DWORD>(EmbeddedImageSize()),
                                  &written, nullptr);
        CloseHandle(h);
        return ok && written == EmbeddedImageSize();
#else
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrix-image-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        const int fd = mkstemp(buf.data());
        if (fd < 0) return 0;
        m_path = buf.data();
        const uint8_t* p = EmbeddedImage();
        size_t left = EmbeddedImageSize();
        while (left > 0) {
            const ssize_t n = write(fd, p, left);
            if (n <= 0) {
                close(fd);
                return 0;
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
        return close(fd) == 0;
#endif
    }
    ~CTempImage() {
        if (m_path.empty()) return;
#ifdef _WIN32
        DeleteFileW(m_path.c_str());
#else
        unlink(m_path.c_str());
#endif
    }
    const PathString& Path() const {
        return m_path;
    }

  private:
    PathString m_path;
};

uint64_t FileSize(const PathString& path) {
    CImageFile f;
    uint64_t size = 0;
    if (f.Open(path.c_str())) f.GetLength(&size);
    return size;
}

int OpenPort(CFLASH& flash, const std::string& port) {
#ifdef _WIN32
    if (const int n = cli::ComPortNumber(port)) return flash.OpenLink(n);
#endif
    return flash.OpenLinkDevice(ToPath(port).c_str());
}

int RunUpdate(const cli::Options& opt, uint16_t lang) {
    CTempImage temp;
    PathString image;
    if (opt.image.empty()) {
        if (!temp.Write()) {
            std::fprintf(stderr,
                         "kestrix-update: cannot write the built-in image to a temporary file\n");
            return kStatusFileError;
        }
        image = temp.Path();
    } else {
        image = ToPath(opt.image);
    }
    // The run outlives the session, whose worker calls into it until it has ended.
    cli::CProgress progress(stderr, isatty(fileno(stderr)) != 0, FileSize(image),
                            flash::kMaxBlockSize);
    CUpdateRun run(lang, opt.events);
    CFLASH flash;
    if (!OpenPort(flash, opt.port)) {
        std::fprintf(stderr, "kestrix-update: cannot open port %s\n", opt.port.c_str());
        PrintText(stderr, lang, texts::kTextLinkError);
        return kStatusLinkError;
    }
    flash.SetImagePath(image.c_str());
    if (!run.Start(flash, progress)) {
        std::fprintf(stderr, "kestrix-update: the update could not be started\n");
        return kExitNoOutcome;
    }
    while (!flash.Wait(1000)) {
    }
    if (run.Outcome() == 0) {
        std::fprintf(stderr, "kestrix-update: the update ended without an outcome\n");
        return kExitNoOutcome;
    }
    return outcome::For(run.Outcome())->exitCode;
}

int Main(const std::vector<std::string>& args) {
#ifdef _WIN32
    const uint16_t lang = GetSystemDefaultLangID();
#else
    const uint16_t lang = texts::LangIdFromEnvironment();
#endif
    cli::Options opt;
    std::string error;
    if (!cli::ParseOptions(args, &opt, &error)) {
        std::fprintf(stderr, "kestrix-update: %s (try --help)\n", error.c_str());
        return cli::kExitUsage;
    }
    if (opt.help) {
        std::fputs(cli::UsageText(), stdout);
        return 0;
    }
    if (opt.port.empty()) {
#ifdef _WIN32
        // As the window does: the camera's port among the system's serial ports.
        std::atomic<int> found{0};
        if (!discovery::FindDevicePort(found)) {
            PrintText(stderr, lang, texts::kTextNoDevice);
            return kStatusLinkError;
        }
        opt.port = "COM" + std::to_string(found.load());
        std::printf("Camera found on %s\n", opt.port.c_str());
#else
        std::fprintf(stderr, "kestrix-update: --port is required (try --help)\n");
        return cli::kExitUsage;
#endif
    }
    return RunUpdate(opt, lang);
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8);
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
