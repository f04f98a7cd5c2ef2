// kestrix-update: updates the camera from the command line with the same engine as the window.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/texts.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "engine/flash.h"
#include "res/embedded_image.h"

#ifdef _WIN32
#include <atomic>
#include <io.h>
#include <windows.h>

#include "platform/dll_search.h"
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

struct Run {
    CFLASH* flash = nullptr;
    bool events = false;
    uint16_t lang = texts::kLangEnglish;
    cli::CProgress* progress = nullptr;
    int outcome = 0; // the final status seen: 3, or a failure code
};
Run g_run;

std::string Text(int index) {
    return texts::ToUtf8(texts::TextFor(g_run.lang, index));
}

// Message box texts break lines with CR LF; a terminal wants LF.
void PrintText(FILE* out, int index) {
    std::string s = Text(index);
    std::string line;
    for (char c : s)
        if (c != '\r') line += c;
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

void OnStatus(NotifyWindow, unsigned value, int code) {
    if (g_run.events) {
        std::printf("status %d %u\n", code, value);
        std::fflush(stdout);
    }
    switch (code) {
    case kStatusProgress:
        g_run.progress->Update(value, platform::TimeMilliseconds());
        return;
    case kStatusVersion: {
        char line[96];
        texts::FormatVersionLine(value, g_run.flash->ReadDatabaseVersion(), line, sizeof line);
        std::printf("%s\n", line);
        std::fflush(stdout);
        return;
    }
    case kStatusFailed:
        g_run.progress->Finish();
        return;
    case kStatusDone:
        g_run.progress->Complete(platform::TimeMilliseconds());
        g_run.progress->Finish();
        PrintText(stdout, texts::kTextUploadFinished);
        break;
    case kStatusLinkError:
        g_run.progress->Finish();
        PrintText(stderr, texts::kTextLinkError);
        break;
    case kStatusFileError:
    case kStatusTooLarge:
        g_run.progress->Finish();
        PrintText(stderr, texts::kTextReadFileError);
        break;
    case kStatusRefused:
        g_run.progress->Finish();
        PrintText(stderr, texts::kTextUploadError);
        break;
    default:
        return;
    }
    g_run.outcome = code;
}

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

int RunUpdate(const cli::Options& opt) {
    CFLASH flash;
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
    if (!OpenPort(flash, opt.port)) {
        std::fprintf(stderr, "kestrix-update: cannot open port %s\n", opt.port.c_str());
        PrintText(stderr, texts::kTextLinkError);
        return kStatusLinkError;
    }
    cli::CProgress progress(stderr, isatty(fileno(stderr)) != 0, FileSize(image),
                            flash::kMaxBlockSize);
    g_run.flash = &flash;
    g_run.progress = &progress;
    g_run.events = opt.events;

    flash.SetImagePath(image.c_str());
    flash.m_leadByte = flash::kSTX;
    flash.m_nBlockSize = flash::kMaxBlockSize;
    flash.m_nPacketLen = flash::kMaxPacketLen;
    platform::SetStatusHandler(OnStatus);
    StartUpdateThread(nullptr, &flash);
    // Without a started worker nothing comes back; Wait then returns at once.
    while (!WaitUpdateThread(1000)) {
    }
    platform::SetStatusHandler(nullptr);
    if (g_run.outcome == 0) {
        std::fprintf(stderr, "kestrix-update: the update could not be started\n");
        return kExitNoOutcome;
    }
    return g_run.outcome == kStatusDone ? 0 : g_run.outcome;
}

int Main(const std::vector<std::string>& args) {
#ifdef _WIN32
    g_run.lang = GetSystemDefaultLangID();
#else
    g_run.lang = texts::LangIdFromEnvironment();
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
    if (opt.version) {
        std::fputs(cli::VersionText().c_str(), stdout);
        return 0;
    }
    if (opt.port.empty()) {
#ifdef _WIN32
        // As the window does: the camera's port among the system's serial ports.
        std::atomic<int> found{0};
        if (!discovery::FindDevicePort(found)) {
            PrintText(stderr, texts::kTextNoDevice);
            return kStatusLinkError;
        }
        opt.port = "COM" + std::to_string(found.load());
        std::printf("Camera found on %s\n", opt.port.c_str());
#else
        std::fprintf(stderr, "kestrix-update: --port is required (try --help)\n");
        return cli::kExitUsage;
#endif
    }
    return RunUpdate(opt);
}

} // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    platform::RestrictDllSearch();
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
