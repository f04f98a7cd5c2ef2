// A pseudo-terminal that the Wine prefix sees as a COM port, served by scripts/fake-com.py: a
// device that reads nothing and says nothing, plugged and unplugged on request, and the line rate
// a program has set on it. For the suites that need a port that opens (discovery, the window).
#pragma once

#include <windows.h>

#include <cstdlib>
#include <string>

#ifndef KESTRIX_SOURCE_DIR
#error "KESTRIX_SOURCE_DIR must name the source tree (scripts/fake-com.py)"
#endif

namespace fakecom {

// The rate at which fake-com.py starts its line.
constexpr int kIdleBaud = 9600;
constexpr DWORD kHelperWaitMs = 10000;

inline std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

inline std::wstring DosPath(const std::string& unixPath) {
    std::wstring path = L"Z:" + Widen(unixPath);
    for (wchar_t& c : path) {
        if (c == L'/') c = L'\\';
    }
    return path;
}

inline bool FileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline bool WaitUntil(DWORD ms, bool (*done)(const std::wstring&), const std::wstring& path,
                      bool want) {
    for (DWORD waited = 0; waited < ms; waited += 10) {
        if (done(path) == want) return true;
        Sleep(10);
    }
    return done(path) == want;
}

// The Unix path of the prefix's dosdevices directory; empty where this is not Wine.
inline std::string DosDevicesDir() {
    using UnixName = char*(CDECL*)(const wchar_t*);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto toUnix = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    if (!toUnix) return std::string();
    char* drive = toUnix(L"C:\\");
    if (!drive) return std::string();
    std::string path(drive);
    HeapFree(GetProcessHeap(), 0, drive);
    // ".../dosdevices/c:/" -> ".../dosdevices"
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A pseudo-terminal on the Unix side, linked as COM<port>; plugged and unplugged on request.
class CFakeCom {
  public:
    explicit CFakeCom(int port) {
        const std::string dosdevices = DosDevicesDir();
        if (dosdevices.empty()) return;
        m_control = dosdevices + "/../kx-fake-com-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(port);
        m_controlDos = DosPath(m_control);
        if (!CreateDirectoryW(m_controlDos.c_str(), nullptr)) return;
        const std::string link = dosdevices + "/com" + std::to_string(port);
        std::wstring command = L"Z:\\usr\\bin\\python3 " + Widen(KESTRIX_SOURCE_DIR) +
                               L"/scripts/fake-com.py --link " + Widen(link) + L" --control " +
                               Widen(m_control);
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi)) {
            return;
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        m_ok = WaitUntil(kHelperWaitMs, FileExists, m_controlDos + L"\\ready", true);
    }
    ~CFakeCom() {
        if (m_controlDos.empty()) return;
        if (m_ok && Request(L"quit")) {
            WaitUntil(kHelperWaitMs, FileExists, m_controlDos, false);
        }
        RemoveDirectoryW(m_controlDos.c_str());
    }
    CFakeCom(const CFakeCom&) = delete;
    CFakeCom& operator=(const CFakeCom&) = delete;

    bool ok() const { return m_ok; }
    bool Unplug() { return Request(L"unplug") && Done(L"unplug"); }
    bool Plug() { return Request(L"plug") && Done(L"plug"); }
    // The line's baud rate as the helper reads it now; kIdleBaud until a program has set it up.
    int LineRate() {
        if (!Request(L"rate") || !Done(L"rate")) return -1;
        const HANDLE h =
            CreateFileW((m_controlDos + L"\\line").c_str(), GENERIC_READ,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return -1;
        char text[16] = "";
        DWORD got = 0;
        ReadFile(h, text, sizeof(text) - 1, &got, nullptr);
        CloseHandle(h);
        return got > 0 ? std::atoi(text) : -1;
    }

  private:
    bool Request(const wchar_t* name) {
        const HANDLE h = CreateFileW((m_controlDos + L"\\" + name).c_str(), GENERIC_WRITE, 0,
                                     nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        CloseHandle(h);
        return true;
    }
    bool Done(const wchar_t* name) {
        return WaitUntil(kHelperWaitMs, FileExists, m_controlDos + L"\\" + name, false);
    }
    std::string m_control;
    std::wstring m_controlDos;
    bool m_ok = false;
};

} // namespace fakecom
