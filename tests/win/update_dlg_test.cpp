// The main window under Wine: resource extraction, the layout at every DPI, the keys it swallows,
// its reactions to every status notification and to the monitor's scans, the update command's
// refusals, the question before closing during an update, the About box, and the teardown. The
// window is created hidden; message boxes are recorded instead of shown.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/update_dlg.h"
#include "build_info.h"
#include "framework/file_dialog.h"
#include "frontend/door_state.h"
#include "frontend/texts.h"
#include "res/resource.h"
#include "tests/win/fake_com.h"

#ifndef KESTRIX_IMAGE_WINPATH
#error "KESTRIX_IMAGE_WINPATH must name the embedded image file"
#endif

namespace {

struct Box {
    HWND owner;
    std::wstring text;
    std::wstring caption;
    UINT type;
    // The window at the moment the box came up.
    std::wstring versionLine;
    int progress;
    BOOL updateEnabled;
};
std::vector<Box> g_boxes;
// What the owner answers a question (a box with Yes and No).
int g_answer = IDNO;

int WINAPI RecordBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    wchar_t line[128] = L"";
    GetDlgItemTextW(owner, IDC_VERSION, line, static_cast<int>(std::size(line)));
    const int progress =
        static_cast<int>(SendMessageW(GetDlgItem(owner, IDC_PROGRESS), PBM_GETPOS, 0, 0));
    g_boxes.push_back({owner, text, caption, type, line, progress,
                       IsWindowEnabled(GetDlgItem(owner, IDC_UPDATE))});
    return (type & MB_TYPEMASK) == MB_YESNO ? g_answer : IDOK;
}

// Reads the whole file in pieces of 64 KiB. An empty result means either an empty file or one that
// could not be opened, so a caller to whom the difference matters has to check for it.
std::vector<char> ReadBytes(const std::wstring& path) {
    std::vector<char> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char chunk[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with a count of zero, so the loop needs both
    // conditions to stop.
    while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    CloseHandle(file);
    return bytes;
}

// Replaces a file that is already there. A file that cannot be created is passed over silently,
// and an empty vector makes a file of length zero, which the unreadable version test relies on.
void WriteBytes(const std::wstring& path, const std::vector<char>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

// True for directories as well, since they have attributes too. FailsCleanly therefore leaves its
// own directory out of the check.
int FileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh directory under the temporary directory, made the current one for the test.
class TempDirectory {
  public:
    TempDirectory() {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        wchar_t old[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, old);
        m_old = old;
        // Counts up from the tick count until a directory can be created. CreateDirectoryW fails
        // on a name that exists, so the directory the test gets is new and empty: with kx_dlg_5000
        // taken, it tries kx_dlg_5001.
        for (unsigned n = GetTickCount();; ++n) {
            m_path = std::wstring(base) + L"kx_dlg_" + std::to_wstring(n);
            if (CreateDirectoryW(m_path.c_str(), nullptr)) break;
        }
        SetCurrentDirectoryW(m_path.c_str());
    }
    // Goes back to the old directory first, because Windows does not remove a directory that is
    // the current one of a process.
    ~TempDirectory() {
        SetCurrentDirectoryW(m_old.c_str());
        RemoveTree(m_path);
    }
    // With an empty name this gives the directory itself with a backslash at its end, which one
    // test uses as a temporary folder and as a path prefix.
    std::wstring File(const wchar_t* name) const { return m_path + L"\\" + name; }

  private:
    // Works from the innermost level outwards, because RemoveDirectoryW takes only an empty
    // directory.
    static void RemoveTree(const std::wstring& dir) {
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                // Following these two entries would recurse into the same directory for ever or
                // climb into its parent and delete there.
                if (name == L"." || name == L"..") continue;
                std::wstring path = dir + L"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveTree(path);
                else
                    DeleteFileW(path.c_str());
            } while (FindNextFileW(find, &found));
            // The search must be closed before the directory is removed, since an open search
            // handle keeps the directory in use.
            FindClose(find);
        }
        RemoveDirectoryW(dir.c_str());
    }
    std::wstring m_old;
    std::wstring m_path;
};

// Counts the threads of this process, or gives -1 if no snapshot can be had. A thread snapshot
// covers the whole system whatever process id is passed, hence the comparison of the owner.
int ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry = {};
    // Thread32First fails unless the size has been filled in beforehand.
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

// Expected texts come from the dialog's own lookup instead of being spelled out, so the
// comparisons hold whatever language the system has.
std::wstring Text(int index) {
    return CUpdateDlg::GetText(index);
}

// ---- resource extraction ----

TEST(ExtractResourceToFile, WritesTheEmbeddedImageByteForByte) {
    TempDirectory dir;
    const std::wstring path = dir.File(L"TolmUpdate.bin");
    ASSERT_EQ(CUpdateDlg::ExtractResourceToFile(IDR_IMAGE, path.c_str()), 1);
    std::vector<char> expected = ReadBytes(KESTRIX_IMAGE_WINPATH);
    // Without this check, two failed reads would give two empty vectors, which compare equal, and
    // the test would pass without having compared anything.
    ASSERT_FALSE(expected.empty()) << "the source image cannot be read";
    EXPECT_TRUE(ReadBytes(path) == expected);
}

TEST(ExtractResourceToFile, TruncatesAnExistingFile) {
    TempDirectory dir;
    const std::wstring path = dir.File(L"TolmUpdate.bin");
    // The old file is 4096 bytes longer than the image, so an extraction that only overwrote the
    // beginning would leave a tail of x and fail the comparison.
    std::vector<char> big(ReadBytes(KESTRIX_IMAGE_WINPATH).size() + 4096, 'x');
    WriteBytes(path, big);
    ASSERT_EQ(CUpdateDlg::ExtractResourceToFile(IDR_IMAGE, path.c_str()), 1);
    EXPECT_TRUE(ReadBytes(path) == ReadBytes(KESTRIX_IMAGE_WINPATH));
}

TEST(ExtractResourceToFile, FailsCleanly) {
    TempDirectory dir;
    CreateDirectoryW(dir.File(L"adir").c_str(), nullptr);
    struct Case {
        const char* what;
        WORD id;
        std::wstring path;
    } cases[] = {
        {"no such resource", 999, dir.File(L"none.bin")},
        {"a resource of another type", IDR_FONT_BOLD, dir.File(L"font.bin")},
        {"a directory that does not exist", IDR_IMAGE, dir.File(L"missing\\TolmUpdate.bin")},
        {"a path that is a directory", IDR_IMAGE, dir.File(L"adir")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CUpdateDlg::ExtractResourceToFile(c.id, c.path.c_str()), 0);
        // The directory was made by this test and is still there, so only the other paths can be
        // checked for a file left behind by the failed extraction.
        if (c.path != dir.File(L"adir")) {
            EXPECT_FALSE(FileExists(c.path));
        }
    }
}

TEST(FileDialogFilter, BarsBecomeStringEnds) {
    // The expected strings are built with an explicit length because they contain zeros, at which
    // a plain literal would be cut off. A filter that ends in a bar keeps its length of 21;
    // "All|*.*" has 7 characters and gains a closing zero, which makes 8; an empty filter becomes
    // a single zero.
    struct Case {
        const wchar_t* bars;
        std::wstring expected;
    } cases[] = {
        {L"bin文件 ( *.bin)|*.bin|", std::wstring(L"bin文件 ( *.bin)\0*.bin\0", 21)},
        {L"All|*.*", std::wstring(L"All\0*.*\0", 8)},
        {L"", std::wstring(L"\0", 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FilterFromBars(c.bars), c.expected) << c.bars;
}

// ---- the window ----

bool StartsWith(const std::wstring& text, const std::wstring& start) {
    return text.compare(0, start.size(), start) == 0;
}

std::wstring Wide(const std::string& utf8) {
    return WindowText(utf8);
}

// The door's state line after `steps`, in `lang`, as the window shows it.
std::wstring DoorLine(uint16_t lang, int cameras, const char* port, int endStatus) {
    frontend::CDoorState door;
    door.Seen(1, port);
    if (endStatus) {
        door.Started();
        door.Ended(endStatus);
    }
    door.Seen(cameras, cameras == 1 ? port : "");
    return Wide(door.StateLine().Text(lang));
}

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_boxes.clear();
        g_answer = IDNO;
        m_threadsBefore = ThreadCount();
        BeforeCreate();
        ASSERT_TRUE(m_dlg.Create());
        m_dlg.ShowWindow(SW_HIDE);
        m_dlg.SetMessageBoxFunction(&RecordBox);
    }
    void TearDown() override {
        if (m_dlg.GetSafeHwnd()) m_dlg.DestroyWindow();
    }
    virtual void BeforeCreate() {}

    HWND Item(int id) const { return GetDlgItem(m_dlg.GetSafeHwnd(), id); }
    std::wstring ItemText(int id) const {
        wchar_t text[512] = L"";
        GetDlgItemTextW(m_dlg.GetSafeHwnd(), id, text, static_cast<int>(std::size(text)));
        return text;
    }
    int Progress() const {
        return static_cast<int>(SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0));
    }
    BOOL UpdateEnabled() const { return IsWindowEnabled(Item(IDC_UPDATE)); }
    LRESULT Status(unsigned value, int code) {
        return SendMessageW(m_dlg.GetSafeHwnd(), WM_UPDATE_STATUS, value, code);
    }
    // One scan of the monitor, as it reports it: the cameras present, the port of the one taken.
    void Seen(int cameras, int port = kPort) {
        SendMessageW(m_dlg.GetSafeHwnd(), WM_CAMERAS_SEEN, static_cast<WPARAM>(cameras), port);
    }
    // The session's version event, as its worker sends it: status 9, with the database version
    // of the image being sent (or none).
    void Version(unsigned value, bool known, uint32_t dbVersion = 0) {
        flash::VersionEvent event;
        event.version = value;
        event.databaseKnown = known;
        event.databaseVersion = dbVersion;
        m_dlg.m_view.OnVersion(event);
    }
    void ClickUpdate() {
        SendMessageW(m_dlg.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Item(IDC_UPDATE)));
    }
    RECT ClientRectOf(int id) const {
        RECT rect;
        GetWindowRect(Item(id), &rect);
        MapWindowPoints(nullptr, m_dlg.GetSafeHwnd(), reinterpret_cast<POINT*>(&rect), 2);
        return rect;
    }

    static constexpr int kPort = 250;
    CUpdateDlg m_dlg;
    int m_threadsBefore = 0;
};

// The controls a person sees, each inside the client area, none over another.
void ExpectWholeAndApart(HWND dlg) {
    RECT client;
    GetClientRect(dlg, &client);
    const int ids[] = {IDC_STATIC, IDC_STATE, IDC_PROGRESS, IDC_UPDATE, IDCANCEL, IDC_VERSION};
    RECT rects[std::size(ids)];
    for (size_t i = 0; i < std::size(ids); ++i) {
        GetWindowRect(GetDlgItem(dlg, ids[i]), &rects[i]);
        MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&rects[i]), 2);
        EXPECT_GE(rects[i].left, 0) << "control " << ids[i];
        EXPECT_GE(rects[i].top, 0) << "control " << ids[i];
        EXPECT_LE(rects[i].right, client.right) << "control " << ids[i];
        EXPECT_LE(rects[i].bottom, client.bottom) << "control " << ids[i];
        for (size_t j = 0; j < i; ++j) {
            RECT both;
            EXPECT_FALSE(IntersectRect(&both, &rects[i], &rects[j]))
                << "controls " << ids[i] << " and " << ids[j] << " overlap";
        }
    }
}

constexpr int kClientHeight96 = 415;

// The layout at 96 DPI with the 452 x 211 banner, checked with and without the banner loaded.
void ExpectBannerLayout(HWND dlg) {
    RECT client;
    GetClientRect(dlg, &client);
    EXPECT_EQ(client.right, 452);
    EXPECT_EQ(client.bottom, kClientHeight96);
    struct Case {
        int id;
        RECT at;
    } cases[] = {{IDC_STATIC, {0, 0, 452, 211}},     {IDC_STATE, {5, 221, 447, 296}},
                 {IDC_PROGRESS, {5, 308, 447, 333}}, {IDC_UPDATE, {69, 346, 199, 381}},
                 {IDCANCEL, {263, 346, 393, 381}},   {IDC_VERSION, {5, 386, 447, 410}}};
    for (const Case& c : cases) {
        RECT rect;
        GetWindowRect(GetDlgItem(dlg, c.id), &rect);
        MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&rect), 2);
        EXPECT_TRUE(EqualRect(&rect, &c.at)) << "control " << c.id << " at " << rect.left << ","
                                             << rect.top << " " << rect.right << "," << rect.bottom;
    }
    ExpectWholeAndApart(dlg);
}

TEST_F(WindowTest, IsLaidOutAroundTheBanner) {
    if (m_dlg.m_nDpi != 96) GTEST_SKIP() << "the prefix is not at 96 DPI";
    ExpectBannerLayout(m_dlg.GetSafeHwnd());
    EXPECT_FALSE(GetWindowLongW(Item(IDC_SETUP), GWL_STYLE) & WS_VISIBLE);
    EXPECT_FALSE(GetWindowLongW(Item(IDC_FILE), GWL_STYLE) & WS_VISIBLE);
    // The banner is in the picture control, at its size.
    HWND picture = Item(IDC_STATIC);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0)),
              m_dlg.m_bmpBanner.GetSafeHandle());
}

class NoBannerWindowTest : public WindowTest {
    void BeforeCreate() override {
        m_dlg.m_nBannerId = 9999;
        m_dlg.m_nBanner2xId = 9998;
        m_dlg.m_nDpiOverride = 96;
    }
};

TEST_F(NoBannerWindowTest, StillGetsItsSizeAndLayout) {
    EXPECT_EQ(m_dlg.m_bmpBanner.GetSafeHandle(), nullptr);
    ExpectBannerLayout(m_dlg.GetSafeHwnd());
    // Destroyed here rather than in TearDown so that the result is checked: a window without a
    // banner must come down properly too.
    EXPECT_TRUE(m_dlg.DestroyWindow());
}

// The window at 96, 120, 144 and 192 DPI: the font, the banner and every place scaled, nothing
// cut off, nothing overlapping.
class DpiWindowTest : public WindowTest, public ::testing::WithParamInterface<int> {
    void BeforeCreate() override { m_dlg.m_nDpiOverride = GetParam(); }
};

void ExpectAtDpi(HWND dlg, const CUpdateDlg& window, int dpi) {
    SCOPED_TRACE(dpi);
    EXPECT_EQ(window.m_nDpi, dpi);
    LOGFONTW font = {};
    ASSERT_TRUE(GetObjectW(window.m_fontUi.GetSafeHandle(), sizeof(font), &font));
    EXPECT_EQ(font.lfHeight, MulDiv(24, dpi, 96));
    for (int id : {IDC_UPDATE, IDCANCEL, IDC_STATE, IDC_VERSION})
        EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessageW(GetDlgItem(dlg, id), WM_GETFONT, 0, 0)),
                  window.m_fontUi.GetSafeHandle());
    BITMAP banner = {};
    ASSERT_TRUE(window.m_bmpBanner.GetBitmap(&banner));
    EXPECT_EQ(banner.bmWidth, MulDiv(452, dpi, 96));
    EXPECT_EQ(banner.bmHeight, MulDiv(211, dpi, 96));
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(
                  SendMessageW(GetDlgItem(dlg, IDC_STATIC), STM_GETIMAGE, IMAGE_BITMAP, 0)),
              window.m_bmpBanner.GetSafeHandle());
    RECT client;
    GetClientRect(dlg, &client);
    EXPECT_EQ(client.right, banner.bmWidth) << "the banner fills the width";
    // As high as the layout of 96 DPI, scaled (each part rounded on its own).
    EXPECT_NEAR(client.bottom, MulDiv(kClientHeight96, dpi, 96), 2);
    ExpectWholeAndApart(dlg);
}

TEST_P(DpiWindowTest, IsLaidOutForItsDpi) {
    ExpectAtDpi(m_dlg.GetSafeHwnd(), m_dlg, GetParam());
}

// Every state line the door can show, in every language, fits the state line's room at this DPI
// in the font the window makes for that language.
TEST_P(DpiWindowTest, EveryStateLineFitsInEveryLanguage) {
    const int dpi = GetParam();
    RECT room = ClientRectOf(IDC_STATE);
    const int width = room.right - room.left;
    const int height = room.bottom - room.top;
    HDC dc = GetDC(Item(IDC_STATE));
    for (uint16_t lang : {texts::kLangEnglish, texts::kLangSimplifiedChinese,
                          texts::kLangTraditionalChinese, texts::kLangRussian}) {
        HFONT font =
            CreateFontW(MulDiv(24, dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        texts::UiFontCharset(lang), OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                        DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Elektra Text Pro");
        HGDIOBJ old = SelectObject(dc, font);
        const std::wstring lines[] = {
            DoorLine(lang, 1, "COM250", kStatusLinkError), // connected, the last update failed
            DoorLine(lang, 0, "COM250", kStatusLinkError), // disconnected, failed
            DoorLine(lang, 2, "COM250", kStatusLinkError), // two cameras, failed
            DoorLine(lang, 1, "COM250", kStatusDone),      // updated: unplug to restart
            DoorLine(lang, 1, "COM250", kStatusTooLarge),  // connected, too small
        };
        for (const std::wstring& line : lines) {
            RECT need = {0, 0, width, 0};
            DrawTextW(dc, line.c_str(), -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
            EXPECT_LE(need.bottom, height)
                << "language " << std::hex << lang << std::dec << ": " << need.bottom
                << " pixels high, room for " << height << ": " << testing::PrintToString(line);
            EXPECT_LE(need.right, width);
        }
        SelectObject(dc, old);
        DeleteObject(font);
    }
    ReleaseDC(Item(IDC_STATE), dc);
}

INSTANTIATE_TEST_SUITE_P(Dpis, DpiWindowTest, ::testing::Values(96, 120, 144, 192));

// A move to a monitor of another DPI: the window is laid out anew for it where the system says.
TEST_F(WindowTest, FollowsADpiChange) {
    for (int dpi : {144, 192, 96}) {
        RECT suggested = {40, 30, 41, 31};
        SendMessageW(m_dlg.GetSafeHwnd(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi),
                     reinterpret_cast<LPARAM>(&suggested));
        ExpectAtDpi(m_dlg.GetSafeHwnd(), m_dlg, dpi);
        RECT outer;
        GetWindowRect(m_dlg.GetSafeHwnd(), &outer);
        EXPECT_EQ(outer.left, 40);
        EXPECT_EQ(outer.top, 30);
    }
}

TEST_F(WindowTest, ShowsTitleAndTextsOfTheSystemLanguage) {
    wchar_t title[64];
    GetWindowTextW(m_dlg.GetSafeHwnd(), title, 64);
    EXPECT_STREQ(title, L"Kestrix UPDATER");
    EXPECT_EQ(ItemText(IDC_UPDATE), Text(texts::kTextUpdate));
    EXPECT_EQ(ItemText(IDCANCEL), Text(texts::kTextExit));
    EXPECT_EQ(ItemText(IDC_SETUP), Text(texts::kTextSetup));
    EXPECT_EQ(ItemText(IDC_FILE), Text(texts::kTextFilePath));
    EXPECT_EQ(ItemText(IDC_STATE), Text(texts::kTextStateSearching));
    EXPECT_EQ(ItemText(IDC_VERSION), L"");
    EXPECT_EQ(Progress(), 0);
    EXPECT_TRUE(m_dlg.m_strFilePath.empty()) << "the engine reads the working file";
    EXPECT_TRUE(m_dlg.m_workingFile.Path().empty()) << "no file is made before an update";
    if (GetSystemDefaultLangID() == texts::kLangEnglish) {
        EXPECT_EQ(ItemText(IDCANCEL), L"Exit");
        EXPECT_EQ(ItemText(IDC_STATE), L"USB state: Searching...");
    }
}

TEST_F(WindowTest, RegistersTheUiFont) {
    EXPECT_NE(m_dlg.m_hFontRes, nullptr);
    LOGFONTW font = {};
    ASSERT_TRUE(GetObjectW(m_dlg.m_fontUi.GetSafeHandle(), sizeof(font), &font));
    EXPECT_STREQ(font.lfFaceName, L"Elektra Text Pro");
    EXPECT_EQ(font.lfHeight, MulDiv(24, m_dlg.m_nDpi, 96));
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessageW(Item(IDC_UPDATE), WM_GETFONT, 0, 0)),
              m_dlg.m_fontUi.GetSafeHandle());
}

TEST_F(WindowTest, StopEventIsPrivateToThisWindow) {
    // The event must exist for the next check to mean anything: if it had not been created,
    // opening it by name would fail as well.
    ASSERT_NE(m_dlg.m_hStopEvent, nullptr);
    // Another copy of the tool must not be able to open it, and so stop this one's monitor.
    HANDLE shared = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"QeltaApp");
    EXPECT_EQ(shared, nullptr);
    if (shared) CloseHandle(shared);
}

TEST_F(WindowTest, SwallowsEscapeAndReturnOnly) {
    struct Case {
        WPARAM key;
        BOOL swallowed;
    } cases[] = {{VK_ESCAPE, TRUE}, {VK_RETURN, TRUE}};
    for (const Case& c : cases) {
        // Built by hand and passed directly to the filter, so neither the keyboard nor the focus
        // plays a part.
        MSG msg = {Item(IDCANCEL), WM_KEYDOWN, c.key, 0, 0, {0, 0}};
        EXPECT_EQ(m_dlg.PreTranslateMessage(&msg), c.swallowed) << c.key;
    }
    // If a key had led to a posted command, it would take effect only when the queue is emptied,
    // so this has to come before the look at IsEnding.
    CUpdateDlg::PumpMessages();
    EXPECT_FALSE(m_dlg.IsEnding());
    // The dialog manager itself would have ended the dialog on Escape.
    MSG escape = {Item(IDCANCEL), WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
    // The counter-check: the same Escape, given to the dialog manager without the filter in front,
    // does end the dialog. This shows that the filter is what keeps the window open above.
    EXPECT_TRUE(IsDialogMessageW(m_dlg.GetSafeHwnd(), &escape));
    CUpdateDlg::PumpMessages();
    EXPECT_TRUE(m_dlg.IsEnding());
}

TEST_F(WindowTest, VersionStatusFillsTheVersionLine) {
    struct Case {
        unsigned value;
        uint32_t dbVersion;
        const wchar_t* line;
    } cases[] = {
        {0x0102, 20, L"DEVICE VER:V1.02 | DB VER: 20"},
        {0x0A05, 7, L"DEVICE VER:V10.05 | DB VER: 7"},
        {0x0205, 0x80000000u, L"DEVICE VER:V2.05 | DB VER: -2147483648"},
    };
    for (const Case& c : cases) {
        SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 30, 0);
        Version(c.value, true, c.dbVersion);
        EXPECT_EQ(ItemText(IDC_VERSION), c.line);
        EXPECT_EQ(Progress(), 30) << "status 9 leaves the bar alone";
    }
    EXPECT_TRUE(g_boxes.empty());
}

TEST_F(WindowTest, AboutIsInTheSystemMenuAndNamesTheProgramAndItsImage) {
    HMENU menu = GetSystemMenu(m_dlg.GetSafeHwnd(), FALSE);
    ASSERT_NE(menu, nullptr);
    wchar_t item[128] = L"";
    ASSERT_GT(
        GetMenuStringW(menu, IDM_ABOUT, item, static_cast<int>(std::size(item)), MF_BYCOMMAND), 0);
    EXPECT_EQ(std::wstring(item), Text(texts::kTextAbout));

    SendMessageW(m_dlg.GetSafeHwnd(), WM_SYSCOMMAND, IDM_ABOUT, 0);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].caption, Text(texts::kTextAbout));
    EXPECT_EQ(g_boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONINFORMATION));
    const std::wstring& about = g_boxes[0].text;
    EXPECT_EQ(about, CUpdateDlg::AboutText());
    EXPECT_TRUE(StartsWith(about, L"Kestrix UPDATER\r\n")) << testing::PrintToString(about);
    const uint16_t lang = GetSystemDefaultLangID();
    for (const std::string& line :
         {texts::Format(lang, texts::kTextAboutVersion, {KESTRIX_TOOL_VERSION}),
          texts::Format(lang, texts::kTextAboutImage, {std::to_string(KESTRIX_IMAGE_DB_VERSION)})})
        EXPECT_NE(about.find(Wide(line)), std::wstring::npos) << line;
    // The system's own commands still work: the window is not closed by the About item.
    EXPECT_FALSE(m_dlg.IsEnding());
}

// The temporary folder as the system reports it, pointed elsewhere for one test.
class TempFolderOverride {
  public:
    explicit TempFolderOverride(const std::wstring& dir) {
        // Both variables are changed because GetTempPathW looks at TMP first and then at TEMP. The
        // destructor counts on this order: the first saved value belongs to TMP and the second to
        // TEMP.
        for (const wchar_t* name : {L"TMP", L"TEMP"}) {
            wchar_t old[MAX_PATH] = L"";
            m_old.push_back(GetEnvironmentVariableW(name, old, MAX_PATH) ? old : L"");
            SetEnvironmentVariableW(name, dir.c_str());
        }
    }
    ~TempFolderOverride() {
        // A null value removes the variable, so one that was not set before is not left behind
        // with an empty value.
        SetEnvironmentVariableW(L"TMP", m_old[0].empty() ? nullptr : m_old[0].c_str());
        SetEnvironmentVariableW(L"TEMP", m_old[1].empty() ? nullptr : m_old[1].c_str());
    }

  private:
    std::vector<std::wstring> m_old;
};

// A window whose monitor is stopped (so that a device it might find cannot change what it saw)
// and whose preparation finishes at once; the scans and the worker starter are the test's.
class UpdateCommandTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        SetEvent(m_dlg.m_hStopEvent);
        Sleep(100);
        m_dlg.m_bPrepareInline = 1;
        Seen(1);
        s_starts = 0;
    }
    void PostClick() {
        PostMessageW(m_dlg.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Item(IDC_UPDATE)));
        CUpdateDlg::PumpMessages();
    }
    // The camera pulled out and plugged in again, as the next two scans see it.
    void Replug() {
        Seen(0);
        Seen(1);
    }
    // Counts the starts; the statuses are the test's own.
    static void CountStart(frontend::CCameraUpdate&) { ++s_starts; }
    // As the core ends an update whose worker cannot start: through the view, at once.
    static void FailStart(frontend::CCameraUpdate& update) { update.FailOpen("no worker"); }
    // Until the last update's worker has ended, handling what it sends; false after `ms`.
    bool WorkerEnds(ULONGLONG ms) {
        const ULONGLONG until = GetTickCount64() + ms;
        while (m_dlg.IsWorkerRunning()) {
            if (GetTickCount64() >= until) return false;
            CUpdateDlg::PumpMessages();
            Sleep(10);
        }
        return true;
    }
    // Until `count` boxes have come and the worker has ended, handling what it sends.
    void RunUntilBoxes(size_t count, ULONGLONG ms = 10000) {
        const ULONGLONG until = GetTickCount64() + ms;
        while (GetTickCount64() < until && (g_boxes.size() < count || m_dlg.IsWorkerRunning())) {
            CUpdateDlg::PumpMessages();
            Sleep(10);
        }
    }
    std::wstring Line(int text, int then = -1) const {
        frontend::CDoorState::Line line;
        line.text = text;
        if (text == texts::kTextStateConnected) line.port = "COM" + std::to_string(kPort);
        line.then = then;
        return Wide(line.Text(GetSystemDefaultLangID()));
    }
    static int s_starts;
};
int UpdateCommandTest::s_starts = 0;

TEST_F(UpdateCommandTest, TheStateLineNamesThePortItWillUpdate) {
    EXPECT_EQ(ItemText(IDC_STATE), Line(texts::kTextStateConnected));
    if (GetSystemDefaultLangID() == texts::kLangEnglish) {
        EXPECT_EQ(ItemText(IDC_STATE), L"USB state: connected! (COM250)");
    }
    EXPECT_TRUE(UpdateEnabled());
}

TEST_F(UpdateCommandTest, UpdateWithNoneOrSeveralCamerasRefusesAndWritesNothing) {
    TempDirectory dir;
    m_dlg.m_pfnStartWorker = &CountStart;
    struct Case {
        int cameras;
        int box;
    } cases[] = {{0, texts::kTextNoDevice},
                 {2, texts::kTextSeveralCameras},
                 {3, texts::kTextSeveralCameras}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cameras);
        g_boxes.clear();
        Seen(c.cameras);
        SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 50, 0);
        PostClick();
        EXPECT_EQ(Progress(), 0);
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].text, Text(c.box));
        EXPECT_EQ(g_boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
        EXPECT_EQ(s_starts, 0);
        EXPECT_TRUE(m_dlg.m_workingFile.Path().empty());
        EXPECT_EQ(m_dlg.m_nPrepState.load(), 0);
        EXPECT_TRUE(UpdateEnabled());
    }
    // The state line says how many and names no port.
    const std::wstring several =
        Wide(texts::Format(GetSystemDefaultLangID(), texts::kTextStateSeveral, {"3"}));
    EXPECT_EQ(ItemText(IDC_STATE), several);
    EXPECT_EQ(several.find(L"COM"), std::wstring::npos);
}

// Each final status after an update that the door saw start: the bar and the box as the status
// has them, the button and the state line as the door does.
TEST_F(UpdateCommandTest, ReactsToEveryFinalAndProgressStatus) {
    constexpr int kUnchanged = -1;
    m_dlg.m_pfnStartWorker = &CountStart;
    const std::wstring updating = Text(texts::kTextStateUpdating);
    struct Case {
        const char* what;
        int code;
        unsigned value;
        int progress;
        BOOL enabled;
        std::wstring state;
        int boxText; // text index, or kUnchanged for no box
        UINT icon;
    } cases[] = {
        {"failed", kStatusFailed, 0, 0, FALSE, updating, kUnchanged, 0},
        {"progress", kStatusProgress, 42, 42, FALSE, updating, kUnchanged, 0},
        {"progress past the end", kStatusProgress, 104, 100, FALSE, updating, kUnchanged, 0},
        // After a success Update waits for the camera to go and come back.
        {"done", kStatusDone, 100, 100, FALSE, Line(texts::kTextStateRestart),
         texts::kTextUploadFinished, MB_ICONWARNING},
        // After a failure it tries again, and the line says the last update did not finish.
        {"link error", kStatusLinkError, 0, 0, TRUE,
         Line(texts::kTextStateConnected, texts::kTextStateLastFailed), texts::kTextLinkError,
         MB_ICONERROR},
        {"file read error", kStatusFileError, 0, 0, TRUE,
         Line(texts::kTextStateConnected, texts::kTextStateLastFailed), texts::kTextReadFileError,
         MB_ICONERROR},
        {"refused", kStatusRefused, 0, 0, TRUE,
         Line(texts::kTextStateConnected, texts::kTextStateLastFailed), texts::kTextUploadError,
         MB_ICONERROR},
        // A camera too small for the image: no retry that could never work.
        {"image too large", kStatusTooLarge, 0, 0, FALSE,
         Line(texts::kTextStateConnected, texts::kTextTooSmall), texts::kTextTooSmall,
         MB_ICONERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_boxes.clear();
        Replug();
        PostClick();
        ASSERT_EQ(ItemText(IDC_STATE), updating);
        ASSERT_FALSE(UpdateEnabled());
        SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 50, 0);

        EXPECT_EQ(Status(c.value, c.code), 1);

        EXPECT_EQ(Progress(), c.progress);
        EXPECT_EQ(UpdateEnabled(), c.enabled);
        EXPECT_EQ(ItemText(IDC_STATE), c.state);
        if (c.boxText == kUnchanged) {
            EXPECT_TRUE(g_boxes.empty());
            Status(0, kStatusLinkError); // the end, for the next case
            continue;
        }
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].text, Text(c.boxText));
        EXPECT_EQ(g_boxes[0].caption, Text(texts::kTextBoxCaption));
        EXPECT_EQ(g_boxes[0].type, MB_OK | c.icon);
        EXPECT_EQ(g_boxes[0].updateEnabled, c.enabled)
            << "the button is as it stays, under the box";
    }
}

TEST_F(UpdateCommandTest, SuccessReadsAsTheUserSeesIt) {
    if (GetSystemDefaultLangID() != texts::kLangEnglish) {
        GTEST_SKIP() << "English system only";
    }
    m_dlg.m_pfnStartWorker = &CountStart;
    PostClick();
    Status(100, kStatusDone);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, L"Upload file finish, update successful!Please reboot.");
    EXPECT_EQ(g_boxes[0].caption, L"Update");
    EXPECT_EQ(ItemText(IDC_STATE), L"USB state: updated! Unplug the camera to restart it.");
}

// After a failure the state line keeps saying so, whatever the cable does, until a new update
// starts; after a success Update stays off until the camera has gone and come back.
TEST_F(UpdateCommandTest, TheStateLineRemembersAFailureAndASuccessWaitsForAReplug) {
    m_dlg.m_pfnStartWorker = &CountStart;
    PostClick();
    Status(0, kStatusLinkError);
    const std::wstring failed = Line(texts::kTextStateConnected, texts::kTextStateLastFailed);
    EXPECT_EQ(ItemText(IDC_STATE), failed);
    Seen(0);
    EXPECT_EQ(ItemText(IDC_STATE),
              Line(texts::kTextStateDisconnected, texts::kTextStateLastFailed));
    Seen(1);
    EXPECT_EQ(ItemText(IDC_STATE), failed);
    PostClick();
    EXPECT_EQ(s_starts, 2);
    EXPECT_EQ(ItemText(IDC_STATE), Text(texts::kTextStateUpdating));

    Status(100, kStatusDone);
    EXPECT_FALSE(UpdateEnabled());
    Seen(1);
    EXPECT_FALSE(UpdateEnabled()) << "the camera is still there, not restarted";
    PostClick();
    EXPECT_EQ(s_starts, 2) << "a click from a tool on the disabled button";
    EXPECT_EQ(g_boxes.size(), 2u) << "and nothing said";
    Seen(0);
    EXPECT_TRUE(UpdateEnabled());
    EXPECT_EQ(ItemText(IDC_STATE), Text(texts::kTextStateDisconnected));
    Seen(1);
    EXPECT_EQ(ItemText(IDC_STATE), Line(texts::kTextStateConnected));
    PostClick();
    EXPECT_EQ(s_starts, 3);
}

TEST_F(UpdateCommandTest, UnwritableWorkingFileShowsTheInstallBox) {
    TempDirectory dir;
    // A temporary folder that does not exist: the working file cannot be made, whoever runs this.
    TempFolderOverride temp(dir.File(L"missing"));
    SetDlgItemTextW(m_dlg.GetSafeHwnd(), IDC_STATE, L"monitor text");
    PostClick();
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextExtractFailed));
    EXPECT_EQ(g_boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(ItemText(IDC_STATE), L"monitor text");
    EXPECT_TRUE(UpdateEnabled());
    EXPECT_FALSE(m_dlg.IsWorkerRunning());
}

TEST_F(UpdateCommandTest, ClicksAreIgnoredFromTheStartOfAnUpdateUntilItsFinalStatus) {
    TempDirectory dir;
    m_dlg.m_pfnStartWorker = &CountStart;
    PostClick();
    PostClick();
    EXPECT_EQ(s_starts, 1) << "a second click while the update runs";
    EXPECT_FALSE(UpdateEnabled());

    // A version that cannot be read is said, but the update goes on, and so does its button.
    Version(0x0205, false);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_FALSE(UpdateEnabled());
    PostClick();
    EXPECT_EQ(s_starts, 1) << "a click after a failed version read";

    Status(0, kStatusLinkError);
    ASSERT_EQ(g_boxes.size(), 2u);
    PostClick();
    EXPECT_EQ(s_starts, 2) << "a click after the final status starts one more";
    PostClick();
    EXPECT_EQ(s_starts, 2);
}

// Mid-update, at status 9, an image without a database version (too short for a header): the file
// read error's bar and box, and only after the box the version line with a database version of 0;
// the update goes on, its button off.
TEST_F(UpdateCommandTest, UnreadableVersionShowsTheFileBoxThenVersionZero) {
    m_dlg.m_pfnStartWorker = &CountStart;
    PostClick();
    SetDlgItemTextW(m_dlg.GetSafeHwnd(), IDC_VERSION, L"old line");
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 30, 0);
    Version(0x0102, false);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextReadFileError));
    EXPECT_EQ(g_boxes[0].caption, Text(texts::kTextBoxCaption));
    EXPECT_EQ(g_boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_EQ(g_boxes[0].versionLine, L"old line") << "the box comes before the line";
    EXPECT_EQ(g_boxes[0].progress, 0) << "the bar is cleared before the box";
    EXPECT_FALSE(g_boxes[0].updateEnabled);
    EXPECT_EQ(ItemText(IDC_VERSION), L"DEVICE VER:V1.02 | DB VER: 0");
    EXPECT_EQ(Progress(), 0);
    EXPECT_EQ(ItemText(IDC_STATE), Text(texts::kTextStateUpdating));
}

// The box of an update that could not begin says why, under its text.
TEST_F(UpdateCommandTest, AWorkerThatCannotStartGivesTheButtonBackWithTheLinkErrorBox) {
    TempDirectory dir;
    m_dlg.m_pfnStartWorker = &FailStart;
    PostClick();
    ASSERT_EQ(g_boxes.size(), 1u);
    const std::wstring cause =
        Wide(texts::Format(GetSystemDefaultLangID(), texts::kCauseCannotOpen, {"no worker"}));
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextLinkError) + L"\r\n\r\n" + cause);
    EXPECT_EQ(g_boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONERROR));
    EXPECT_TRUE(UpdateEnabled());
    m_dlg.m_pfnStartWorker = &CountStart;
    PostClick();
    EXPECT_EQ(s_starts, 1) << "the next click starts an update";
}

TEST_F(UpdateCommandTest, ARealWorkerOnAMissingPortEndsWithOneLinkError) {
    TempDirectory dir;
    for (int i = 0; i < 2; ++i)
        PostMessageW(m_dlg.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Item(IDC_UPDATE)));
    // No port behind the number: it does not open, and the box says so under its text.
    RunUntilBoxes(1, 5000);
    ASSERT_TRUE(WorkerEnds(5000));
    CUpdateDlg::PumpMessages();
    ASSERT_GE(g_boxes.size(), 1u);
    EXPECT_TRUE(StartsWith(g_boxes[0].text, Text(texts::kTextLinkError) + L"\r\n\r\n"))
        << testing::PrintToString(g_boxes[0].text);
    const std::string cannotOpen =
        texts::Format(GetSystemDefaultLangID(), texts::kCauseCannotOpen, {""});
    EXPECT_NE(g_boxes[0].text.find(Wide(cannotOpen)), std::wstring::npos);
    EXPECT_TRUE(UpdateEnabled());
    EXPECT_EQ(ItemText(IDC_STATE), Line(texts::kTextStateConnected, texts::kTextStateLastFailed));
    EXPECT_TRUE(FileExists(m_dlg.m_workingFile.Path()));
    EXPECT_EQ(m_dlg.m_nPrepState.load(), 2);
}

int PortFromEnvironment(const wchar_t* name) {
    wchar_t value[16] = L"";
    if (!GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)))) return 0;
    return static_cast<int>(wcstol(value, nullptr, 10));
}

// A port that gives back what is sent is no camera: the update ends at once, and its box says
// why in the owner's words, as the command line does.
TEST_F(UpdateCommandTest, TheBoxSaysWhyTheUpdateFailed) {
    const int echo = PortFromEnvironment(L"KESTRIX_ECHO_PORT");
    if (echo == 0) GTEST_SKIP() << "KESTRIX_ECHO_PORT is not set: run inside wine-run.sh";
    TempDirectory dir;
    Seen(1, echo);
    PostClick();
    RunUntilBoxes(1);
    ASSERT_EQ(g_boxes.size(), 1u);
    const std::wstring cause = Wide(m_dlg.m_update->Cause(GetSystemDefaultLangID()));
    ASSERT_FALSE(cause.empty());
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextTooSmall) + L"\r\n\r\n" + cause);
    EXPECT_EQ(cause, Wide(texts::Format(GetSystemDefaultLangID(), texts::kCauseEchoed)));
    EXPECT_FALSE(UpdateEnabled()) << "no retry that cannot work";
}

// The session ends while the box of an update's end is up, its worker waiting for the box: the
// window must not wait for that worker longer than the system would wait for the window.
ULONGLONG g_sessionEndMs = 0;
int WINAPI BoxThatEndsTheSession(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    RecordBox(owner, text, caption, type);
    const ULONGLONG start = GetTickCount64();
    SendMessageW(owner, WM_ENDSESSION, TRUE, 0);
    g_sessionEndMs = GetTickCount64() - start;
    return IDOK;
}

TEST_F(UpdateCommandTest, TheSessionsEndUnderABoxWaitsNoLongerThanTheSystemWould) {
    const int echo = PortFromEnvironment(L"KESTRIX_ECHO_PORT");
    if (echo == 0) GTEST_SKIP() << "KESTRIX_ECHO_PORT is not set: run inside wine-run.sh";
    TempDirectory dir;
    g_sessionEndMs = 0;
    m_dlg.SetMessageBoxFunction(&BoxThatEndsTheSession);
    Seen(1, echo);
    PostClick();
    RunUntilBoxes(1, 20000);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_LT(g_sessionEndMs, 5000u);
    EXPECT_TRUE(m_dlg.IsEnding());
    EXPECT_TRUE(WorkerEnds(5000)) << "the worker once the box has gone";
}

// A box as the system shows it: it runs a message loop of its own until it is closed. The first
// one gets a click on the update button meanwhile, as a tool (UI Automation, a test driver) sends
// it; the mouse cannot reach the window then, since the box disables it.
HWND g_clickTarget = nullptr;
// Null while nobody is being watched; the timer callback then does nothing.
CUpdateDlg* g_wedgeWatch = nullptr;
bool g_wedged = false;
constexpr DWORD kBoxShownMs = 300;
// The test's own waiting loop allows twice this time, so the timer fires first and a wedge is
// reported as such.
constexpr UINT kWedgeLimitMs = 5000;

int WINAPI BoxWithAClickInside(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    RecordBox(owner, text, caption, type);
    // RecordBox has already added this box, so a size of 1 means the first one. Later boxes send
    // no click, or each of them would bring on another.
    if (g_boxes.size() == 1) PostMessageW(g_clickTarget, BM_CLICK, 0, 0);
    const ULONGLONG until = GetTickCount64() + kBoxShownMs;
    // Handling messages here delivers the posted click while the handler that raised the box has
    // not yet returned, which is the situation under test.
    while (GetTickCount64() < until) {
        CUpdateDlg::PumpMessages();
        Sleep(5);
    }
    return IDOK;
}

// Ends the wait of a wedged window (which waits only for its worker or its own end), so that a
// fault shows as a failure rather than as a test that never returns.
void CALLBACK UnwedgeTimer(HWND, UINT, UINT_PTR, DWORD) {
    // KillTimer does not take back a WM_TIMER that is already queued, so a late call can still
    // arrive after the test has stopped watching.
    if (!g_wedgeWatch) return;
    g_wedged = true;
    g_wedgeWatch->EndDialog(IDCANCEL);
}

TEST_F(UpdateCommandTest, AClickWhileTheOutcomeBoxIsUpStartsNothingAndTheNextOneWorks) {
    TempDirectory dir;
    g_clickTarget = Item(IDC_UPDATE);
    g_wedgeWatch = &m_dlg;
    g_wedged = false;
    m_dlg.SetMessageBoxFunction(&BoxWithAClickInside);
    const UINT_PTR timer = SetTimer(nullptr, 0, kWedgeLimitMs, &UnwedgeTimer);
    // A real worker on a port with nothing behind it: it ends with one link error, sent from its
    // thread and waited for there while the box is up.
    PostClick();
    RunUntilBoxes(1, 2 * kWedgeLimitMs);
    KillTimer(nullptr, timer);
    g_wedgeWatch = nullptr;
    EXPECT_FALSE(g_wedged) << "the click inside the box waited for the worker that waits for it";
    ASSERT_EQ(g_boxes.size(), 1u) << "the click inside the box started an update";
    EXPECT_TRUE(StartsWith(g_boxes[0].text, Text(texts::kTextLinkError)));
    EXPECT_TRUE(UpdateEnabled());
    EXPECT_FALSE(m_dlg.IsEnding());

    // The button answers again once the box is gone.
    PostClick();
    RunUntilBoxes(2, 2 * kWedgeLimitMs);
    ASSERT_EQ(g_boxes.size(), 2u) << "the next click started nothing";
    EXPECT_TRUE(StartsWith(g_boxes[1].text, Text(texts::kTextLinkError)));
    EXPECT_TRUE(WorkerEnds(5000));
}

// ---- closing during an update ----

// A real update on a camera that says nothing: after the version query it listens, then tries the
// old cameras' address and waits for a reply, seconds in all, which is when the owner closes.
class RunningUpdateTest : public UpdateCommandTest {
  protected:
    static constexpr int kSilentPort = 21;
    void SetUp() override {
        UpdateCommandTest::SetUp();
        if (fakecom::DosDevicesDir().empty())
            GTEST_SKIP() << "needs Wine: the camera is a pseudo-terminal";
        m_com = std::make_unique<fakecom::CFakeCom>(kSilentPort);
        ASSERT_TRUE(m_com->ok()) << "scripts/fake-com.py did not start";
        m_dir = std::make_unique<TempDirectory>();
        Seen(1, kSilentPort);
        PostClick();
        ASSERT_TRUE(m_dlg.IsUpdateUnderWay());
    }
    void TearDown() override {
        UpdateCommandTest::TearDown();
        m_dir.reset();
        m_com.reset();
    }
    std::unique_ptr<fakecom::CFakeCom> m_com;
    std::unique_ptr<TempDirectory> m_dir;
};

// Every way an owner closes the window asks first, and "No", the default, keeps the update.
TEST_F(RunningUpdateTest, EveryCloseAsksAndNoKeepsTheUpdate) {
    HWND dlg = m_dlg.GetSafeHwnd();
    struct Way {
        const char* what;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    } ways[] = {
        {"Exit", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
         reinterpret_cast<LPARAM>(Item(IDCANCEL))},
        {"the close box", WM_SYSCOMMAND, SC_CLOSE, 0},
        {"a close request", WM_CLOSE, 0, 0},
    };
    g_answer = IDNO;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        g_boxes.clear();
        PostMessageW(dlg, way.message, way.wParam, way.lParam);
        CUpdateDlg::PumpMessages();
        CUpdateDlg::PumpMessages();
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].text, Text(texts::kTextCloseQuestion));
        EXPECT_EQ(g_boxes[0].caption, Text(texts::kTextBoxCaption));
        EXPECT_EQ(g_boxes[0].type, static_cast<UINT>(MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2));
        EXPECT_FALSE(m_dlg.IsEnding());
        EXPECT_TRUE(m_dlg.IsUpdateUnderWay());
    }
    // Ctrl+Break, through the dialog's keyboard handling as the modal loop does it.
    g_boxes.clear();
    MSG key = {Item(IDC_PROGRESS), WM_KEYDOWN, VK_CANCEL, 0, 0, {0, 0}};
    if (!m_dlg.PreTranslateMessage(&key)) DispatchMessageW(&key);
    CUpdateDlg::PumpMessages();
    ASSERT_EQ(g_boxes.size(), 1u) << "Ctrl+Break";
    EXPECT_FALSE(m_dlg.IsEnding());
}

TEST_F(RunningUpdateTest, YesClosesAndStopsTheUpdate) {
    g_answer = IDYES;
    PostMessageW(m_dlg.GetSafeHwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
    CUpdateDlg::PumpMessages();
    CUpdateDlg::PumpMessages();
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_TRUE(m_dlg.IsEnding());
    const std::wstring file = m_dlg.m_workingFile.Path();
    EXPECT_TRUE(m_dlg.DestroyWindow());
    EXPECT_FALSE(m_dlg.IsWorkerRunning());
    EXPECT_TRUE(m_dlg.m_update->WasStopped());
    EXPECT_FALSE(FileExists(file));
    EXPECT_EQ(g_boxes.size(), 1u) << "the stopped update's end shows nothing";
}

// The system ends the session: nobody is asked, and the update is stopped before the handler
// returns, since the process may end right after.
TEST_F(RunningUpdateTest, TheSessionsEndAsksNothingAndStopsTheUpdateAtOnce) {
    HWND dlg = m_dlg.GetSafeHwnd();
    EXPECT_TRUE(SendMessageW(dlg, WM_QUERYENDSESSION, 0, 0));
    const std::wstring file = m_dlg.m_workingFile.Path();
    SendMessageW(dlg, WM_ENDSESSION, TRUE, 0);
    EXPECT_TRUE(g_boxes.empty());
    EXPECT_FALSE(m_dlg.IsWorkerRunning());
    EXPECT_TRUE(m_dlg.m_update->WasStopped());
    EXPECT_FALSE(FileExists(file));
    EXPECT_TRUE(m_dlg.IsEnding());
}

// The update ends while the question is up: the question goes, answered "No", and the end's own
// box follows. The question here is the system's real box.
CUpdateDlg* g_stopUnderQuestion = nullptr;
int g_questionAnswer = 0;

void CALLBACK StopTheUpdate(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    if (g_stopUnderQuestion && g_stopUnderQuestion->m_update) g_stopUnderQuestion->m_update->Stop();
}

// A question still up after the limit is answered "Yes", so that a fault fails the test rather
// than hanging it.
BOOL CALLBACK AnswerYes(HWND wnd, LPARAM) {
    if (GetDlgItem(wnd, IDYES)) PostMessageW(wnd, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
    return TRUE;
}
void CALLBACK QuestionLimit(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    EnumThreadWindows(GetCurrentThreadId(), &AnswerYes, 0);
}

int WINAPI RealQuestion(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    if ((type & MB_TYPEMASK) != MB_YESNO) return RecordBox(owner, text, caption, type);
    SetTimer(nullptr, 0, 300, &StopTheUpdate);
    const UINT_PTR limit = SetTimer(nullptr, 0, kWedgeLimitMs, &QuestionLimit);
    g_questionAnswer = MessageBoxW(owner, text, caption, type);
    KillTimer(nullptr, limit);
    return g_questionAnswer;
}

TEST_F(RunningUpdateTest, AnUpdateThatEndsUnderTheQuestionTakesTheQuestionAway) {
    g_stopUnderQuestion = &m_dlg;
    g_questionAnswer = 0;
    m_dlg.SetMessageBoxFunction(&RealQuestion);
    PostMessageW(m_dlg.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(Item(IDCANCEL)));
    CUpdateDlg::PumpMessages();
    g_stopUnderQuestion = nullptr;
    EXPECT_EQ(g_questionAnswer, IDNO);
    EXPECT_FALSE(m_dlg.IsEnding()) << "the window closed, or the question stayed up";
    ASSERT_EQ(g_boxes.size(), 1u) << "the end's own box";
    EXPECT_TRUE(StartsWith(g_boxes[0].text, Text(texts::kTextLinkError)));
    EXPECT_TRUE(WorkerEnds(5000));
}

// Closing with no update under way asks nothing.
TEST_F(UpdateCommandTest, ClosingWithNoUpdateUnderWayAsksNothing) {
    m_dlg.m_pfnStartWorker = &CountStart;
    PostClick();
    Status(0, kStatusLinkError);
    g_boxes.clear();
    PostMessageW(m_dlg.GetSafeHwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
    CUpdateDlg::PumpMessages();
    CUpdateDlg::PumpMessages();
    EXPECT_TRUE(g_boxes.empty());
    EXPECT_TRUE(m_dlg.IsEnding());
}

// ---- the keyboard ----

// The window shown and in front, as a keyboard user has it.
class KeyboardTest : public UpdateCommandTest {
  protected:
    // The base fixture hides the window, and the focus can be followed only in a window that is
    // shown and active. The starter is replaced as well, so that no real worker sends statuses in
    // between.
    void SetUp() override {
        UpdateCommandTest::SetUp();
        m_dlg.ShowWindow(SW_SHOW);
        SetForegroundWindow(m_dlg.GetSafeHwnd());
        SetActiveWindow(m_dlg.GetSafeHwnd());
        CUpdateDlg::PumpMessages();
        m_dlg.m_pfnStartWorker = &CountStart;
    }
    void Focus(int id) {
        // With TRUE, wParam is the handle of the control to focus. Unlike SetFocus, this message
        // also lets the dialog manager keep its default button up to date.
        SendMessageW(m_dlg.GetSafeHwnd(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(id)), TRUE);
    }
    // A key pressed and let go, through the dialog's keyboard handling as the modal loop does it.
    void Key(WPARAM key) {
        for (UINT message : {WM_KEYDOWN, WM_KEYUP}) {
            // The focus is asked for again for each message, because handling the key press may
            // have moved it before the release. A button reacts to the space bar on release, so
            // both messages are needed.
            MSG msg = {GetFocus(), message, key, 0, 0, {0, 0}};
            // The dialog's filter comes first, then the dialog manager, and only what neither
            // takes is dispatched.
            if (!m_dlg.PreTranslateMessage(&msg) && !IsDialogMessageW(m_dlg.GetSafeHwnd(), &msg)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            CUpdateDlg::PumpMessages();
        }
    }
};

TEST_F(KeyboardTest, SpaceOnUpdateParksTheFocusOnTheBarThenBringsItBack) {
    TempDirectory dir;
    if (GetActiveWindow() != m_dlg.GetSafeHwnd()) GTEST_SKIP() << "the window cannot be activated";
    EXPECT_EQ(GetFocus(), Item(IDCANCEL)) << "the first focus";
    Focus(IDC_UPDATE);
    ASSERT_EQ(GetFocus(), Item(IDC_UPDATE));
    Key(VK_SPACE);
    ASSERT_EQ(s_starts, 1) << "space did not press the focused button";
    EXPECT_FALSE(UpdateEnabled());
    EXPECT_EQ(GetFocus(), Item(IDC_PROGRESS)) << "the focus during the update";
    // Pressed again and again, as by someone who sees nothing happen at first: the update goes on.
    for (int i = 0; i < 3; ++i)
        for (WPARAM key : {VK_SPACE, VK_RETURN})
            Key(key);
    EXPECT_FALSE(m_dlg.IsEnding()) << "a key closed the window mid-update";
    EXPECT_EQ(s_starts, 1);
    EXPECT_EQ(GetFocus(), Item(IDC_PROGRESS));
    // Exit stays in reach, for someone who means it; the focus stays where they put it.
    Key(VK_TAB);
    EXPECT_EQ(GetFocus(), Item(IDCANCEL)) << "Tab during the update";
    Key(VK_TAB);
    EXPECT_EQ(GetFocus(), Item(IDCANCEL)) << "Tab during the update, again";
    Status(0, kStatusLinkError);
    EXPECT_EQ(GetFocus(), Item(IDCANCEL)) << "moved by the owner, then a failure";

    // Left on the bar, the focus goes back to Update after a failure: Space tries again at once.
    Focus(IDC_UPDATE);
    Key(VK_SPACE);
    ASSERT_EQ(s_starts, 2);
    Status(0, kStatusLinkError);
    EXPECT_EQ(GetFocus(), Item(IDC_UPDATE)) << "after a failure";
    Key(VK_SPACE);
    EXPECT_EQ(s_starts, 3);
    EXPECT_EQ(GetFocus(), Item(IDC_PROGRESS));

    // After a success the keys that closed its box start nothing: the focus stays on the bar
    // until the camera has gone and come back.
    Status(100, kStatusDone);
    EXPECT_EQ(GetFocus(), Item(IDC_PROGRESS)) << "after a success";
    for (WPARAM key : {VK_SPACE, VK_SPACE, VK_RETURN})
        Key(key);
    EXPECT_EQ(s_starts, 3) << "a stray key after success started an update";
    EXPECT_FALSE(m_dlg.IsEnding());
    Replug();
    EXPECT_EQ(GetFocus(), Item(IDC_UPDATE)) << "once the camera is back";
    Key(VK_SPACE);
    EXPECT_EQ(s_starts, 4);
}

// The dialog manager keeps the focus of a window that another one has covered, and gives it back
// when the window comes to the front again: to the bar, not to a button.
TEST_F(KeyboardTest, TheBarGetsTheFocusBackWhenTheWindowReturnsMidUpdate) {
    TempDirectory dir;
    HWND dlg = m_dlg.GetSafeHwnd();
    if (GetActiveWindow() != dlg) GTEST_SKIP() << "the window cannot be activated";
    Focus(IDC_UPDATE);
    Key(VK_SPACE);
    ASSERT_EQ(GetFocus(), Item(IDC_PROGRESS));
    HWND other = CreateWindowExW(0, L"STATIC", L"in front", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50,
                                 nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(other, nullptr);
    SetActiveWindow(other);
    CUpdateDlg::PumpMessages();
    EXPECT_EQ(GetActiveWindow(), other);
    SetActiveWindow(dlg);
    CUpdateDlg::PumpMessages();
    EXPECT_EQ(GetFocus(), Item(IDC_PROGRESS));
    Key(VK_SPACE);
    EXPECT_FALSE(m_dlg.IsEnding());
    DestroyWindow(other);
    Status(0, kStatusLinkError);
    EXPECT_EQ(GetFocus(), Item(IDC_UPDATE));
}

// A click from elsewhere that leaves the focus where the user had put it takes nothing from it.
TEST_F(KeyboardTest, AClickFromAToolKeepsTheFocusWhereTheUserHadIt) {
    TempDirectory dir;
    if (GetActiveWindow() != m_dlg.GetSafeHwnd()) GTEST_SKIP() << "the window cannot be activated";
    Focus(IDCANCEL);
    PostClick();
    ASSERT_EQ(s_starts, 1);
    Status(0, kStatusLinkError);
    EXPECT_EQ(GetFocus(), Item(IDCANCEL));
}

TEST_F(UpdateCommandTest, TheWorkingFileIsTheWindowsOwnAndNoUsersFileIsTouched) {
    TempDirectory dir;
    // A user's files of the old working file's name, here and in the temporary folder.
    const std::vector<char> mine = {'m', 'i', 'n', 'e'};
    TempFolderOverride temp(dir.File(L""));
    WriteBytes(dir.File(L"TolmUpdate.bin"), mine);
    // The first name the window would try is taken already.
    const std::wstring taken =
        dir.File((L"TolmUpdate-" + std::to_wstring(GetCurrentProcessId()) + L"-0.bin").c_str());
    WriteBytes(taken, mine);
    m_dlg.m_pfnStartWorker = &CountStart;

    PostClick();
    const std::wstring first = m_dlg.m_workingFile.Path();
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, taken);
    EXPECT_EQ(first.rfind(dir.File(L""), 0), 0u) << "made in the temporary folder";
    EXPECT_TRUE(ReadBytes(first) == ReadBytes(KESTRIX_IMAGE_WINPATH));
    Status(0, kStatusLinkError);
    PostClick();
    // The previous update's file goes first, so the name may come round again.
    const std::wstring second = m_dlg.m_workingFile.Path();
    EXPECT_NE(second, taken);
    EXPECT_TRUE(ReadBytes(second) == ReadBytes(KESTRIX_IMAGE_WINPATH));

    Status(100, kStatusDone);
    EXPECT_TRUE(m_dlg.DestroyWindow());
    EXPECT_FALSE(FileExists(second)) << "the window removes the file it made";
    EXPECT_TRUE(ReadBytes(dir.File(L"TolmUpdate.bin")) == mine) << "the user's file is untouched";
    EXPECT_TRUE(ReadBytes(taken) == mine);
}

TEST_F(WindowTest, TeardownEndsTheMonitorAndLeavesOtherFilesAlone) {
    TempDirectory dir;
    const std::vector<char> mine = {'l', 'e', 'f', 't'};
    WriteBytes(dir.File(L"TolmUpdate.bin"), mine);
    // Let the monitor be inside its pauses or its first scan.
    const ULONGLONG until = GetTickCount64() + 700;
    // Messages are handled during the wait, so that the monitor is not held up if it reports to
    // the window.
    while (GetTickCount64() < until) {
        CUpdateDlg::PumpMessages();
        Sleep(10);
    }
    EXPECT_TRUE(m_dlg.DestroyWindow());
    EXPECT_TRUE(ReadBytes(dir.File(L"TolmUpdate.bin")) == mine)
        << "a file of the old working file's name is not the window's to delete";
    // The window object outlives its window, so its members can still be checked for having been
    // released and reset.
    EXPECT_EQ(m_dlg.m_hStopEvent, nullptr);
    EXPECT_EQ(m_dlg.m_hFontRes, nullptr);
    EXPECT_EQ(m_dlg.m_bmpBanner.GetSafeHandle(), nullptr);
    // Every thread the window started has ended.
    EXPECT_EQ(ThreadCount(), m_threadsBefore);
}

} // namespace
