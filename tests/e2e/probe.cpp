// kx_probe: reads and presses the controls of a running Update.exe, for the end-to-end test.
//
//   kx_probe count                         number of main windows
//   kx_probe text ID                       text of control ID (all windows, one line each; a
//                                          line break within a text as the two characters \n)
//   kx_probe wait-text ID TEXT MS          until control ID of some window reads TEXT (\n in
//                                          TEXT a line break)
//   kx_probe pos                           progress bar position
//   kx_probe wait-pos MIN MS               until the progress bar reaches MIN
//   kx_probe enabled ID                    1 when control ID is enabled
//   kx_probe click ID                      presses button ID (posted, so a box cannot block us)
//   kx_probe box CAPTION MS                waits for a message box; prints its text and the
//                                          highest progress position seen meanwhile
//   kx_probe box-ok CAPTION                presses the box's OK button
//   kx_probe box-press CAPTION ID          presses the box's button ID (6 Yes, 7 No)
//   kx_probe box-focus CAPTION             the ID of the box's button that has the focus
//   kx_probe no-box CAPTION MS             fails if such a box appears within MS
//   kx_probe close                         closes the first main window as its close box does
//   kx_probe close-box                     a screen point inside the first main window's close
//                                          box: X Y
//   kx_probe about                         the About item of the first main window's system menu
//   kx_probe privileges                    the privileges enabled in the first main window's
//                                          process, one a line
//   kx_probe wait-gone MS                  until no main window is left
//   kx_probe layout                        outer size and client positions of the controls
//   kx_probe rect ID                       screen rectangle of control ID within the window's
//                                          client area: left top right bottom
//   kx_probe box-rect CAPTION              screen rectangle of the message box's text
//   kx_probe dpi                           the screen's pixels per logical inch
//   kx_probe client                        the first window's client size, then one line per
//                                          visible control: ID left top right bottom, in client
//                                          coordinates
//   kx_probe set-text ID TEXT              sets the text of control ID of the first window
//   kx_probe focus                         what has the keyboard focus in the first window's
//                                          thread: a control ID, "window" (the dialog itself),
//                                          "none", or "other" (a window that is not its own)
//
//   kx_probe @N COMMAND ...                the command on main window N only (0: the one of the
//                                          copy started first), its boxes those it owns
//
// Texts are printed and taken as UTF-8. Exit code 0 on success, 1 on a failed wait, 2 on bad use.
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kTitle[] = L"Kestrix UPDATER";
constexpr wchar_t kDialogClass[] = L"#32770";
constexpr int kProgressId = 1004;
// The system menu's About item.
constexpr WPARAM kAboutCommand = 0x0010;
constexpr DWORD kPollMs = 50;

std::string Utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// Arguments arrive as wide text already; texts on the command line are compared as given.
void Print(const std::string& line) {
    std::string out = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
              nullptr);
}

std::wstring TextOf(HWND wnd) {
    wchar_t text[1024] = L"";
    // WM_GETTEXT through SendMessageTimeout: a window that hangs must not hang the probe.
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(wnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                        2000, &copied);
    return text;
}

struct Found {
    const wchar_t* title;
    std::vector<HWND> windows;
};

BOOL CALLBACK Collect(HWND wnd, LPARAM param) {
    auto* found = reinterpret_cast<Found*>(param);
    wchar_t cls[64] = L"";
    GetClassNameW(wnd, cls, 64);
    if (std::wstring(cls) == kDialogClass && IsWindowVisible(wnd) && TextOf(wnd) == found->title)
        found->windows.push_back(wnd);
    return TRUE;
}

std::vector<HWND> TopLevel(const wchar_t* title) {
    Found found = {title, {}};
    EnumWindows(&Collect, reinterpret_cast<LPARAM>(&found));
    return found.windows;
}

// The window that "@N" names; -1: every one.
int g_window = -1;

DWORD ProcessOf(HWND wnd) {
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    return pid;
}

// In the order the copies were started (process numbers grow), so that @N stays one copy.
std::vector<HWND> MainWindows() {
    std::vector<HWND> all = TopLevel(kTitle);
    std::sort(all.begin(), all.end(), [](HWND a, HWND b) { return ProcessOf(a) < ProcessOf(b); });
    if (g_window < 0) return all;
    if (g_window >= static_cast<int>(all.size())) return {};
    return {all[static_cast<size_t>(g_window)]};
}

HWND MainWindow() {
    std::vector<HWND> all = MainWindows();
    return all.empty() ? nullptr : all.front();
}

// A message box is a dialog with the caption that is not one of the main windows.
HWND FindBox(const std::wstring& caption) {
    const std::vector<HWND> owners = MainWindows();
    for (HWND wnd : TopLevel(caption.c_str())) {
        if (GetDlgItem(wnd, kProgressId) != nullptr) continue;
        if (g_window < 0) return wnd;
        if (!owners.empty() && GetWindow(wnd, GW_OWNER) == owners.front()) return wnd;
    }
    return nullptr;
}

// The static control that holds the box's text; null when there is none.
HWND BoxTextControl(HWND box) {
    for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t cls[32] = L"";
        GetClassNameW(child, cls, 32);
        LONG style = GetWindowLongW(child, GWL_STYLE);
        if (lstrcmpiW(cls, L"Static") == 0 && (style & SS_TYPEMASK) != SS_ICON &&
            !TextOf(child).empty())
            return child;
    }
    return nullptr;
}

std::wstring BoxText(HWND box) {
    HWND text = BoxTextControl(box);
    return text ? TextOf(text) : L"";
}

// Only the part inside `clip`'s client area, when given: what of the control is on the screen.
int PrintRect(HWND wnd, HWND clip = nullptr) {
    RECT rect;
    if (!wnd || !GetWindowRect(wnd, &rect)) return 1;
    RECT client;
    if (clip && GetClientRect(clip, &client)) {
        MapWindowPoints(clip, nullptr, reinterpret_cast<POINT*>(&client), 2);
        IntersectRect(&rect, &rect, &client);
    }
    Print(std::to_string(rect.left) + " " + std::to_string(rect.top) + " " +
          std::to_string(rect.right) + " " + std::to_string(rect.bottom));
    return 0;
}

int Position() {
    HWND main = MainWindow();
    if (!main) return -1;
    DWORD_PTR pos = 0;
    SendMessageTimeoutW(GetDlgItem(main, kProgressId), PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 2000,
                        &pos);
    return static_cast<int>(pos);
}

template <class Done> int WaitFor(DWORD ms, Done done) {
    const ULONGLONG until = GetTickCount64() + ms;
    for (;;) {
        if (done()) return 1;
        if (GetTickCount64() >= until) return 0;
        Sleep(kPollMs);
    }
}

int Id(const wchar_t* text) {
    return static_cast<int>(wcstol(text, nullptr, 0));
}
DWORD Ms(const wchar_t* text) {
    return static_cast<DWORD>(wcstoul(text, nullptr, 0));
}

// A text on one line: each line break (CR LF, or LF) as the two characters \n.
std::wstring OneLine(const std::wstring& text) {
    std::wstring line;
    for (wchar_t c : text) {
        if (c == L'\r') continue;
        line += c == L'\n' ? std::wstring(L"\\n") : std::wstring(1, c);
    }
    return line;
}

int CmdText(int id) {
    std::vector<HWND> all = MainWindows();
    for (HWND main : all)
        Print(Utf8(OneLine(TextOf(GetDlgItem(main, id)))));
    return all.empty() ? 1 : 0;
}

int CmdWaitText(int id, const std::wstring& want, DWORD ms) {
    std::wstring last;
    int ok = WaitFor(ms, [&] {
        for (HWND main : MainWindows()) {
            last = OneLine(TextOf(GetDlgItem(main, id)));
            if (last == want) return true;
        }
        return false;
    });
    if (!ok) Print("last: " + Utf8(last));
    return ok ? 0 : 1;
}

int CmdBox(const std::wstring& caption, DWORD ms) {
    int highest = -1;
    HWND box = nullptr;
    WaitFor(ms, [&] {
        int pos = Position();
        if (pos > highest) highest = pos;
        box = FindBox(caption);
        return box != nullptr;
    });
    if (!box) {
        Print("no box; progress " + std::to_string(highest));
        return 1;
    }
    Print(Utf8(BoxText(box)));
    Print("max-progress " + std::to_string(highest));
    return 0;
}

int CmdBoxPress(const std::wstring& caption, int id) {
    HWND box = FindBox(caption);
    if (!box) return 1;
    HWND button = GetDlgItem(box, id);
    if (button)
        PostMessageW(button, BM_CLICK, 0, 0);
    else
        PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(id), 0);
    return WaitFor(5000, [&] { return !IsWindow(box) || !IsWindowVisible(box); }) ? 0 : 1;
}

int CmdBoxFocus(const std::wstring& caption) {
    HWND box = FindBox(caption);
    if (!box) return 1;
    GUITHREADINFO info = {};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(box, nullptr), &info) || !info.hwndFocus ||
        !IsChild(box, info.hwndFocus))
        return 1;
    Print(std::to_string(GetDlgCtrlID(info.hwndFocus)));
    return 0;
}

// Along the middle of the caption from the right edge, the first point the window itself says
// is its close box.
int CmdCloseBox() {
    HWND main = MainWindow();
    RECT outer;
    if (!main || !GetWindowRect(main, &outer)) return 1;
    RECT client;
    GetClientRect(main, &client);
    POINT origin = {0, 0};
    ClientToScreen(main, &origin);
    const int y = (outer.top + origin.y) / 2;
    for (int x = outer.right - 1; x > outer.left; --x) {
        DWORD_PTR hit = 0;
        SendMessageTimeoutW(main, WM_NCHITTEST, 0, MAKELPARAM(x, y), SMTO_ABORTIFHUNG, 2000, &hit);
        if (hit == HTCLOSE) {
            // A few pixels in, off the box's edge.
            Print(std::to_string(x - 3) + " " + std::to_string(y));
            return 0;
        }
    }
    return 1;
}

// The names of the privileges enabled in the process of `wnd`.
int CmdPrivileges(HWND wnd) {
    DWORD pid = ProcessOf(wnd);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) return 1;
    HANDLE token = nullptr;
    const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    CloseHandle(process);
    if (!opened) return 1;
    DWORD size = 0;
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<BYTE> buffer(size ? size : 1);
    const BOOL got = GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size);
    CloseHandle(token);
    if (!got) return 1;
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        LUID_AND_ATTRIBUTES entry = privileges->Privileges[i];
        if (!(entry.Attributes & SE_PRIVILEGE_ENABLED)) continue;
        wchar_t name[128] = L"";
        DWORD length = 128;
        if (LookupPrivilegeNameW(nullptr, &entry.Luid, name, &length)) Print(Utf8(name));
    }
    return 0;
}

int CmdLayout() {
    HWND main = MainWindow();
    if (!main) return 1;
    RECT outer;
    GetWindowRect(main, &outer);
    std::string line = "outer " + std::to_string(outer.right - outer.left) + "x" +
                       std::to_string(outer.bottom - outer.top);
    const struct {
        const char* name;
        int id;
    } controls[] = {
        {"update", 1002}, {"exit", 2}, {"state", 1001}, {"progress", 1004}, {"version", 1006}};
    for (const auto& c : controls) {
        HWND item = GetDlgItem(main, c.id);
        RECT rect;
        GetWindowRect(item, &rect);
        POINT at = {rect.left, rect.top};
        ScreenToClient(main, &at);
        line += std::string(" ") + c.name + " " + std::to_string(at.x) + "," +
                std::to_string(at.y) + (IsWindowVisible(item) ? "" : " hidden");
    }
    for (int hidden : {1000, 1003})
        if (IsWindowVisible(GetDlgItem(main, hidden))) line += " visible-" + std::to_string(hidden);
    Print(line);
    return 0;
}

int CmdClient() {
    HWND main = MainWindow();
    if (!main) return 1;
    RECT client;
    GetClientRect(main, &client);
    Print("client " + std::to_string(client.right) + " " + std::to_string(client.bottom));
    for (int id : {1002, 2, 1001, 1004, 1006}) {
        HWND item = GetDlgItem(main, id);
        if (!item || !IsWindowVisible(item)) continue;
        RECT rect;
        GetWindowRect(item, &rect);
        MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&rect), 2);
        Print(std::to_string(id) + " " + std::to_string(rect.left) + " " +
              std::to_string(rect.top) + " " + std::to_string(rect.right) + " " +
              std::to_string(rect.bottom));
    }
    return 0;
}

int CmdSetText(int id, const std::wstring& text) {
    HWND main = MainWindow();
    HWND item = main ? GetDlgItem(main, id) : nullptr;
    if (!item) return 1;
    DWORD_PTR done = 0;
    return SendMessageTimeoutW(item, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()),
                               SMTO_ABORTIFHUNG, 2000, &done) &&
                   done
               ? 0
               : 1;
}

int CmdFocus() {
    HWND main = MainWindow();
    if (!main) return 1;
    GUITHREADINFO info = {};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info)) return 1;
    if (!info.hwndFocus)
        Print("none");
    else if (info.hwndFocus == main)
        Print("window");
    else if (IsChild(main, info.hwndFocus))
        Print(std::to_string(GetDlgCtrlID(info.hwndFocus)));
    else
        Print("other");
    return 0;
}

int Run(int argc, wchar_t** argv) {
    if (argc >= 2 && argv[1][0] == L'@') {
        g_window = Id(argv[1] + 1);
        ++argv;
        --argc;
    }
    if (argc < 2) return 2;
    const std::wstring cmd = argv[1];
    auto need = [&](int n) { return argc >= 2 + n; };
    if (cmd == L"count") {
        Print(std::to_string(MainWindows().size()));
        return 0;
    }
    if (cmd == L"text" && need(1)) return CmdText(Id(argv[2]));
    if (cmd == L"wait-text" && need(3)) return CmdWaitText(Id(argv[2]), argv[3], Ms(argv[4]));
    if (cmd == L"pos") {
        Print(std::to_string(Position()));
        return 0;
    }
    if (cmd == L"wait-pos" && need(2)) {
        int min = Id(argv[2]);
        return WaitFor(Ms(argv[3]), [&] { return Position() >= min; }) ? 0 : 1;
    }
    if (cmd == L"enabled" && need(1)) {
        HWND main = MainWindow();
        if (!main) return 1;
        Print(IsWindowEnabled(GetDlgItem(main, Id(argv[2]))) ? "1" : "0");
        return 0;
    }
    if (cmd == L"click" && need(1)) {
        HWND main = MainWindow();
        if (!main) return 1;
        PostMessageW(GetDlgItem(main, Id(argv[2])), BM_CLICK, 0, 0);
        return 0;
    }
    if (cmd == L"box" && need(2)) return CmdBox(argv[2], Ms(argv[3]));
    if (cmd == L"box-ok" && need(1)) return CmdBoxPress(argv[2], IDOK);
    if (cmd == L"box-press" && need(2)) return CmdBoxPress(argv[2], Id(argv[3]));
    if (cmd == L"box-focus" && need(1)) return CmdBoxFocus(argv[2]);
    if (cmd == L"no-box" && need(2)) {
        std::wstring caption = argv[2];
        return WaitFor(Ms(argv[3]), [&] { return FindBox(caption) != nullptr; }) ? 1 : 0;
    }
    if (cmd == L"close") {
        HWND main = MainWindow();
        if (!main) return 1;
        PostMessageW(main, WM_SYSCOMMAND, SC_CLOSE, 0);
        return 0;
    }
    if (cmd == L"close-box") return CmdCloseBox();
    if (cmd == L"about") {
        HWND main = MainWindow();
        if (!main) return 1;
        PostMessageW(main, WM_SYSCOMMAND, kAboutCommand, 0);
        return 0;
    }
    if (cmd == L"privileges") {
        HWND main = MainWindow();
        return main ? CmdPrivileges(main) : 1;
    }
    if (cmd == L"wait-gone" && need(1))
        return WaitFor(Ms(argv[2]), [] { return MainWindows().empty(); }) ? 0 : 1;
    if (cmd == L"layout") return CmdLayout();
    if (cmd == L"rect" && need(1)) {
        HWND main = MainWindow();
        return main ? PrintRect(GetDlgItem(main, Id(argv[2])), main) : 1;
    }
    if (cmd == L"dpi") {
        HDC dc = GetDC(nullptr);
        Print(std::to_string(GetDeviceCaps(dc, LOGPIXELSY)));
        ReleaseDC(nullptr, dc);
        return 0;
    }
    if (cmd == L"client") return CmdClient();
    if (cmd == L"focus") return CmdFocus();
    if (cmd == L"set-text" && need(2)) return CmdSetText(Id(argv[2]), argv[3]);
    if (cmd == L"box-rect" && need(1)) {
        HWND box = FindBox(argv[2]);
        return box ? PrintRect(BoxTextControl(box)) : 1;
    }
    return 2;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    return Run(argc, argv);
}
