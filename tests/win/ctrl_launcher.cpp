// kx_ctrl_launcher EVENT TEXT OUTPUT PROGRAM [ARG...]
//
// Starts PROGRAM with its standard output and error in the file OUTPUT. Once a line of OUTPUT
// starts with TEXT, it sends EVENT and waits for PROGRAM's end:
//   c       Ctrl-C to every process of this console (this one ignores it)
//   break   Ctrl-Break to PROGRAM's own process group
//   close   PROGRAM on a console of its own, whose window is then closed
// It prints "launcher: exit N" (PROGRAM's exit code) and exits 0; or says what did not work and
// exits 2. (Wine 8 sends only Ctrl-C: Ctrl-Break fails with error 6, and a closed console window
// ends its programs without a close event.)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD kLookEveryMs = 10;

int Fail(const char* what, DWORD error) {
    std::printf("launcher: %s (error %lu)\n", what, error);
    return 2;
}

// One argument as CommandLineToArgvW reads it back.
std::wstring Quoted(const wchar_t* arg) {
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (const wchar_t* p = arg; *p; ++p) {
        if (*p == L'\\') {
            ++slashes;
            continue;
        }
        out.append(*p == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += *p;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

BOOL WINAPI IgnoreControl(DWORD) {
    return TRUE;
}

// True once a whole line of what `file` holds so far starts with `text`.
bool HasLine(HANDLE file, const std::string& text, std::string* seen) {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0)
        seen->append(buf, got);
    for (size_t at = 0; at < seen->size();) {
        const size_t end = seen->find('\n', at);
        if (end == std::string::npos) break;
        if (seen->compare(at, text.size(), text) == 0) return true;
        at = end + 1;
    }
    return false;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        std::printf("usage: kx_ctrl_launcher c|break TEXT OUTPUT PROGRAM [ARG...]\n");
        return 2;
    }
    const bool ctrlBreak = std::wcscmp(argv[1], L"break") == 0;
    const bool close = std::wcscmp(argv[1], L"close") == 0;
    if (!ctrlBreak && !close && std::wcscmp(argv[1], L"c") != 0)
        return Fail("EVENT is c, break or close", 0);
    std::string text;
    for (const wchar_t* p = argv[2]; *p; ++p)
        text += static_cast<char>(*p);
    std::wstring command;
    for (int i = 4; i < argc; ++i)
        command += (i > 4 ? L" " : L"") + Quoted(argv[i]);

    // Control events travel through a console. Started with no terminal we have a console that
    // cannot carry them: a new one can.
    if (GetConsoleWindow() == nullptr) {
        FreeConsole();
        if (!AllocConsole()) return Fail("no console", GetLastError());
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(argv[3], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return Fail("OUTPUT cannot be made", GetLastError());
    HANDLE in = CreateFileW(argv[3], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        CloseHandle(out);
        return Fail("OUTPUT cannot be read", GetLastError());
    }
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = out;
    start.hStdError = out;
    PROCESS_INFORMATION child{};
    // A new process group has Ctrl-C ignored, so only Ctrl-Break gets one.
    const DWORD flags = close ? CREATE_NEW_CONSOLE : ctrlBreak ? CREATE_NEW_PROCESS_GROUP : 0;
    const BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, flags,
                                        nullptr, nullptr, &start, &child);
    const DWORD startError = GetLastError();
    CloseHandle(out);
    if (!started) {
        CloseHandle(in);
        return Fail("PROGRAM did not start", startError);
    }
    // Our own Ctrl-C is PROGRAM's: this process stays to report.
    SetConsoleCtrlHandler(IgnoreControl, TRUE);

    std::string seen;
    bool sent = false;
    DWORD sendError = 0;
    while (!sent && WaitForSingleObject(child.hProcess, kLookEveryMs) == WAIT_TIMEOUT) {
        if (!HasLine(in, text, &seen)) continue;
        sent = true;
        if (close) {
            FreeConsole();
            HWND window = nullptr;
            if (AttachConsole(child.dwProcessId)) {
                window = GetConsoleWindow();
                FreeConsole();
            }
            if (!window || !PostMessageW(window, WM_CLOSE, 0, 0)) {
                sendError = window ? GetLastError() : 1400;
                TerminateProcess(child.hProcess, 2);
            }
        } else if (!GenerateConsoleCtrlEvent(ctrlBreak ? CTRL_BREAK_EVENT : CTRL_C_EVENT,
                                             ctrlBreak ? child.dwProcessId : 0)) {
            sendError = GetLastError();
            // Nothing will stop it now; it is no test of PROGRAM.
            TerminateProcess(child.hProcess, 2);
        }
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    CloseHandle(in);
    if (!sent) {
        std::printf("launcher: PROGRAM ended (exit %lu) before a line began with TEXT\n", code);
        return 2;
    }
    if (sendError) return Fail("the event could not be sent", sendError);
    std::printf("launcher: exit %lu\n", code);
    return 0;
}
