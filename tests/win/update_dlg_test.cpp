// The main window under Wine: resource extraction, the layout, the keys it swallows, its reactions
// to every status notification, the update command's refusals, and the teardown. The window is
// created hidden; message boxes are recorded instead of shown.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "app/update_dlg.h"
#include "framework/file_dialog.h"
#include "frontend/texts.h"
#include "res/resource.h"

#ifndef KESTRIX_IMAGE_WINPATH
#error "KESTRIX_IMAGE_WINPATH must name the embedded image file"
#endif

namespace {

struct Box {
    std::wstring text;
    std::wstring caption;
    UINT type;
    // The window at the moment the box came up.
    std::wstring versionLine;
    int progress;
    BOOL updateEnabled;
};
std::vector<Box> g_boxes;

int WINAPI RecordBox(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    wchar_t line[128] = L"";
    GetDlgItemTextW(owner, IDC_VERSION, line, static_cast<int>(std::size(line)));
    const int progress =
        static_cast<int>(SendMessageW(GetDlgItem(owner, IDC_PROGRESS), PBM_GETPOS, 0, 0));
    g_boxes.push_back(
        {text, caption, type, line, progress, IsWindowEnabled(GetDlgItem(owner, IDC_UPDATE))});
    return IDOK;
}

std::vector<char> ReadBytes(const std::wstring& path) {
    std::vector<char> bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    CloseHandle(file);
    return bytes;
}

void WriteBytes(const std::wstring& path, const std::vector<char>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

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
        for (unsigned n = GetTickCount();; ++n) {
            m_path = std::wstring(base) + L"kx_dlg_" + std::to_wstring(n);
            if (CreateDirectoryW(m_path.c_str(), nullptr)) break;
        }
        SetCurrentDirectoryW(m_path.c_str());
    }
    ~TempDirectory() {
        SetCurrentDirectoryW(m_old.c_str());
        RemoveTree(m_path);
    }
    std::wstring File(const wchar_t* name) const { return m_path + L"\\" + name; }

  private:
    static void RemoveTree(const std::wstring& dir) {
        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                std::wstring path = dir + L"\\" + name;
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveTree(path);
                else
                    DeleteFileW(path.c_str());
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        RemoveDirectoryW(dir.c_str());
    }
    std::wstring m_old;
    std::wstring m_path;
};

int ThreadCount() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

std::wstring Text(int index) {
    return CUpdateDlg::GetText(index);
}

// ---- resource extraction ----

TEST(ExtractResourceToFile, WritesTheEmbeddedImageByteForByte) {
    TempDirectory dir;
    const std::wstring path = dir.File(L"TolmUpdate.bin");
    ASSERT_EQ(CUpdateDlg::ExtractResourceToFile(IDR_IMAGE, path.c_str()), 1);
    std::vector<char> expected = ReadBytes(KESTRIX_IMAGE_WINPATH);
    ASSERT_FALSE(expected.empty()) << "the source image cannot be read";
    EXPECT_TRUE(ReadBytes(path) == expected);
}

TEST(ExtractResourceToFile, TruncatesAnExistingFile) {
    TempDirectory dir;
    const std::wstring path = dir.File(L"TolmUpdate.bin");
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
        if (c.path != dir.File(L"adir")) {
            EXPECT_FALSE(FileExists(c.path));
        }
    }
}

TEST(FileDialogFilter, BarsBecomeStringEnds) {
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

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_boxes.clear();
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
    LRESULT Status(unsigned value, int code) {
        return SendMessageW(m_dlg.GetSafeHwnd(), WM_UPDATE_STATUS, value, code);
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

    CUpdateDlg m_dlg;
    int m_threadsBefore = 0;
};

// The layout with the 452 x 211 banner, checked with and without the banner loaded.
void ExpectBannerLayout(HWND dlg) {
    RECT outer;
    GetWindowRect(dlg, &outer);
    EXPECT_EQ(outer.right - outer.left, 452);
    EXPECT_EQ(outer.bottom - outer.top, 391);
    struct Case {
        int id;
        LONG x, y;
    } cases[] = {{IDC_UPDATE, 69, 301},
                 {IDCANCEL, 263, 301},
                 {IDC_STATE, 5, 221},
                 {IDC_PROGRESS, 5, 263},
                 {IDC_VERSION, 5, 341}};
    for (const Case& c : cases) {
        RECT rect;
        GetWindowRect(GetDlgItem(dlg, c.id), &rect);
        POINT at = {rect.left, rect.top};
        ScreenToClient(dlg, &at);
        EXPECT_EQ(at.x, c.x) << "control " << c.id;
        EXPECT_EQ(at.y, c.y) << "control " << c.id;
    }
    // The bottom line lies whole inside the client area, under a margin as wide as the left one.
    RECT client, version;
    GetClientRect(dlg, &client);
    GetWindowRect(GetDlgItem(dlg, IDC_VERSION), &version);
    MapWindowPoints(nullptr, dlg, reinterpret_cast<POINT*>(&version), 2);
    EXPECT_LE(version.bottom + 5, client.bottom);
}

TEST_F(WindowTest, IsLaidOutAroundTheBanner) {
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
    void BeforeCreate() override { m_dlg.m_nBannerId = 9999; }
};

TEST_F(NoBannerWindowTest, StillGetsItsSizeAndLayout) {
    EXPECT_EQ(m_dlg.m_bmpBanner.GetSafeHandle(), nullptr);
    ExpectBannerLayout(m_dlg.GetSafeHwnd());
    EXPECT_TRUE(m_dlg.DestroyWindow());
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
    EXPECT_TRUE(m_dlg.m_strWorkingFile.empty()) << "no file is made before an update";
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
    EXPECT_EQ(font.lfHeight, 24);
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessageW(Item(IDC_UPDATE), WM_GETFONT, 0, 0)),
              m_dlg.m_fontUi.GetSafeHandle());
}

TEST_F(WindowTest, StopEventIsPrivateToThisWindow) {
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
        MSG msg = {Item(IDCANCEL), WM_KEYDOWN, c.key, 0, 0, {0, 0}};
        EXPECT_EQ(m_dlg.PreTranslateMessage(&msg), c.swallowed) << c.key;
    }
    CUpdateDlg::PumpMessages();
    EXPECT_FALSE(m_dlg.IsEnding());
    // The dialog manager itself would have ended the dialog on Escape.
    MSG escape = {Item(IDCANCEL), WM_KEYDOWN, VK_ESCAPE, 0, 0, {0, 0}};
    EXPECT_TRUE(IsDialogMessageW(m_dlg.GetSafeHwnd(), &escape));
    CUpdateDlg::PumpMessages();
    EXPECT_TRUE(m_dlg.IsEnding());
}

TEST_F(WindowTest, ReactsToEveryFinalAndProgressStatus) {
    constexpr int kUnchanged = -1;
    struct Case {
        const char* what;
        int code;
        unsigned value;
        int progress;
        BOOL enabled;
        int stateText; // text index, or kUnchanged
        int boxText;   // text index, or kUnchanged for no box
        UINT icon;
    } cases[] = {
        {"failed", kStatusFailed, 0, 0, FALSE, kUnchanged, kUnchanged, 0},
        {"progress", kStatusProgress, 42, 42, FALSE, kUnchanged, kUnchanged, 0},
        {"progress past the end", kStatusProgress, 104, 100, FALSE, kUnchanged, kUnchanged, 0},
        {"done", kStatusDone, 100, 100, TRUE, texts::kTextStateDone, texts::kTextUploadFinished,
         MB_ICONWARNING},
        {"link error", kStatusLinkError, 0, 0, TRUE, kUnchanged, texts::kTextLinkError,
         MB_ICONERROR},
        {"file read error", kStatusFileError, 0, 0, TRUE, kUnchanged, texts::kTextReadFileError,
         MB_ICONERROR},
        {"refused", kStatusRefused, 0, 0, TRUE, kUnchanged, texts::kTextUploadError, MB_ICONERROR},
        {"image too large", kStatusTooLarge, 0, 0, TRUE, kUnchanged, texts::kTextTooSmall,
         MB_ICONERROR},
    };
    const std::wstring marker = L"state before";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_boxes.clear();
        SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 50, 0);
        EnableWindow(Item(IDC_UPDATE), FALSE);
        SetDlgItemTextW(m_dlg.GetSafeHwnd(), IDC_STATE, marker.c_str());

        EXPECT_EQ(Status(c.value, c.code), 1);

        EXPECT_EQ(Progress(), c.progress);
        EXPECT_EQ(IsWindowEnabled(Item(IDC_UPDATE)), c.enabled);
        EXPECT_EQ(ItemText(IDC_STATE), c.stateText == kUnchanged ? marker : Text(c.stateText));
        if (c.boxText == kUnchanged) {
            EXPECT_TRUE(g_boxes.empty());
            continue;
        }
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].text, Text(c.boxText));
        EXPECT_EQ(g_boxes[0].caption, Text(texts::kTextBoxCaption));
        EXPECT_EQ(g_boxes[0].type, MB_OK | c.icon);
    }
}

TEST_F(WindowTest, SuccessBoxReadsAsTheUserSeesIt) {
    if (GetSystemDefaultLangID() != texts::kLangEnglish) GTEST_SKIP() << "English system only";
    Status(100, kStatusDone);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, L"Upload file finish, update successful!Please reboot.");
    EXPECT_EQ(g_boxes[0].caption, L"Update");
    EXPECT_EQ(ItemText(IDC_STATE), L"Update succeed, Reboot it");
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

// Mid-update, at status 9, an image without a database version (too short for a header): the file
// read error's bar, button and box, and only after the box the version line with a database
// version of 0.
TEST_F(WindowTest, UnreadableVersionShowsTheFileBoxThenVersionZero) {
    SetDlgItemTextW(m_dlg.GetSafeHwnd(), IDC_VERSION, L"old line");
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 30, 0);
    EnableWindow(Item(IDC_UPDATE), FALSE);
    Version(0x0102, false);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextReadFileError));
    EXPECT_EQ(g_boxes[0].caption, Text(texts::kTextBoxCaption));
    EXPECT_EQ(g_boxes[0].type, MB_OK | MB_ICONERROR);
    EXPECT_EQ(g_boxes[0].versionLine, L"old line") << "the box comes before the line";
    EXPECT_EQ(g_boxes[0].progress, 0) << "the bar is cleared before the box";
    EXPECT_TRUE(g_boxes[0].updateEnabled) << "the button is back before the box";
    EXPECT_EQ(ItemText(IDC_VERSION), L"DEVICE VER:V1.02 | DB VER: 0");
    EXPECT_EQ(Progress(), 0);
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPDATE)));
}

TEST_F(WindowTest, UpdateWithoutDeviceRefusesAndWritesNothing) {
    TempDirectory dir;
    m_dlg.m_bConnected = 0;
    SendMessageW(Item(IDC_PROGRESS), PBM_SETPOS, 50, 0);
    ClickUpdate();
    EXPECT_EQ(Progress(), 0);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextNoDevice));
    EXPECT_EQ(g_boxes[0].type, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(m_dlg.m_strWorkingFile.empty());
    EXPECT_EQ(m_dlg.m_nPrepState.load(), 0);
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPDATE)));
}

// The temporary folder as the system reports it, pointed elsewhere for one test.
class TempFolderOverride {
  public:
    explicit TempFolderOverride(const std::wstring& dir) {
        for (const wchar_t* name : {L"TMP", L"TEMP"}) {
            wchar_t old[MAX_PATH] = L"";
            m_old.push_back(GetEnvironmentVariableW(name, old, MAX_PATH) ? old : L"");
            SetEnvironmentVariableW(name, dir.c_str());
        }
    }
    ~TempFolderOverride() {
        SetEnvironmentVariableW(L"TMP", m_old[0].empty() ? nullptr : m_old[0].c_str());
        SetEnvironmentVariableW(L"TEMP", m_old[1].empty() ? nullptr : m_old[1].c_str());
    }

  private:
    std::vector<std::wstring> m_old;
};

TEST_F(WindowTest, UnwritableWorkingFileShowsTheInstallBox) {
    TempDirectory dir;
    // A temporary folder that does not exist: the working file cannot be made, whoever runs this.
    TempFolderOverride temp(dir.File(L"missing"));
    m_dlg.m_bConnected = 1;
    SetDlgItemTextW(m_dlg.GetSafeHwnd(), IDC_STATE, L"monitor text");
    ClickUpdate();
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextExtractFailed));
    EXPECT_EQ(g_boxes[0].type, MB_OK | MB_ICONERROR);
    EXPECT_EQ(ItemText(IDC_STATE), L"monitor text");
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPDATE)));
    EXPECT_FALSE(m_dlg.IsWorkerRunning());
}

// A window whose monitor is stopped (so that a device it might find cannot change the port) and
// whose preparation finishes at once; the worker starter is the test's.
class UpdateCommandTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        SetEvent(m_dlg.m_hStopEvent);
        Sleep(100);
        m_dlg.m_bConnected = 1;
        m_dlg.m_nPort = 250;
        m_dlg.m_bPrepareInline = 1;
        s_starts = 0;
    }
    void PostClick() {
        PostMessageW(m_dlg.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Item(IDC_UPDATE)));
        CUpdateDlg::PumpMessages();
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
    static int s_starts;
};
int UpdateCommandTest::s_starts = 0;

TEST_F(UpdateCommandTest, ClicksAreIgnoredFromTheStartOfAnUpdateUntilItsFinalStatus) {
    TempDirectory dir;
    m_dlg.m_pfnStartWorker = &CountStart;
    PostClick();
    PostClick();
    EXPECT_EQ(s_starts, 1) << "a second click while the update runs";
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_UPDATE)));

    // A version that cannot be read brings the button back, but the update goes on.
    Version(0x0205, false);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPDATE)));
    PostClick();
    EXPECT_EQ(s_starts, 1) << "a click after a failed version read";

    Status(0, kStatusLinkError);
    ASSERT_EQ(g_boxes.size(), 2u);
    PostClick();
    EXPECT_EQ(s_starts, 2) << "a click after the final status starts one more";
    PostClick();
    EXPECT_EQ(s_starts, 2);
    Status(100, kStatusDone);
    PostClick();
    EXPECT_EQ(s_starts, 3);
}

TEST_F(UpdateCommandTest, AWorkerThatCannotStartGivesTheButtonBackWithTheLinkErrorBox) {
    TempDirectory dir;
    m_dlg.m_pfnStartWorker = &FailStart;
    PostClick();
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextLinkError));
    EXPECT_EQ(g_boxes[0].type, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPDATE)));
    m_dlg.m_pfnStartWorker = &CountStart;
    PostClick();
    EXPECT_EQ(s_starts, 1) << "the next click starts an update";
}

TEST_F(UpdateCommandTest, ARealWorkerOnAMissingPortEndsWithOneLinkError) {
    TempDirectory dir;
    for (int i = 0; i < 2; ++i)
        PostMessageW(m_dlg.GetSafeHwnd(), WM_COMMAND, MAKEWPARAM(IDC_UPDATE, BN_CLICKED),
                     reinterpret_cast<LPARAM>(Item(IDC_UPDATE)));
    // No port behind the number: the handshake cannot write and ends with one link error.
    const ULONGLONG until = GetTickCount64() + 3000;
    while (GetTickCount64() < until && g_boxes.empty()) {
        CUpdateDlg::PumpMessages();
        Sleep(10);
    }
    ASSERT_TRUE(WorkerEnds(5000));
    CUpdateDlg::PumpMessages();
    ASSERT_GE(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextLinkError));
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPDATE)));
    EXPECT_TRUE(FileExists(m_dlg.m_strWorkingFile));
    EXPECT_EQ(m_dlg.m_nPrepState.load(), 2);
}

// A box as the system shows it: it runs a message loop of its own until it is closed. The first
// one gets a click on the update button meanwhile, as a tool (UI Automation, a test driver) sends
// it; the mouse cannot reach the window then, since the box disables it.
HWND g_clickTarget = nullptr;
CUpdateDlg* g_wedgeWatch = nullptr;
bool g_wedged = false;
constexpr DWORD kBoxShownMs = 300;
constexpr UINT kWedgeLimitMs = 5000;

int WINAPI BoxWithAClickInside(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    RecordBox(owner, text, caption, type);
    if (g_boxes.size() == 1) PostMessageW(g_clickTarget, BM_CLICK, 0, 0);
    const ULONGLONG until = GetTickCount64() + kBoxShownMs;
    while (GetTickCount64() < until) {
        CUpdateDlg::PumpMessages();
        Sleep(5);
    }
    return IDOK;
}

// Ends the wait of a wedged window (which waits only for its worker or its own end), so that a
// fault shows as a failure rather than as a test that never returns.
void CALLBACK UnwedgeTimer(HWND, UINT, UINT_PTR, DWORD) {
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
    auto runUntilBoxes = [&](size_t boxes) {
        const ULONGLONG until = GetTickCount64() + 2 * kWedgeLimitMs;
        while (GetTickCount64() < until && (g_boxes.size() < boxes || m_dlg.IsWorkerRunning())) {
            CUpdateDlg::PumpMessages();
            Sleep(10);
        }
    };
    PostClick();
    runUntilBoxes(1);
    KillTimer(nullptr, timer);
    g_wedgeWatch = nullptr;
    EXPECT_FALSE(g_wedged) << "the click inside the box waited for the worker that waits for it";
    ASSERT_EQ(g_boxes.size(), 1u) << "the click inside the box started an update";
    EXPECT_EQ(g_boxes[0].text, Text(texts::kTextLinkError));
    EXPECT_TRUE(IsWindowEnabled(Item(IDC_UPDATE)));
    EXPECT_FALSE(m_dlg.IsEnding());

    // The button answers again once the box is gone.
    PostClick();
    runUntilBoxes(2);
    ASSERT_EQ(g_boxes.size(), 2u) << "the next click started nothing";
    EXPECT_EQ(g_boxes[1].text, Text(texts::kTextLinkError));
    EXPECT_TRUE(WorkerEnds(5000));
}

// The window shown and in front, as a keyboard user has it.
class KeyboardTest : public UpdateCommandTest {
  protected:
    void SetUp() override {
        UpdateCommandTest::SetUp();
        m_dlg.ShowWindow(SW_SHOW);
        SetForegroundWindow(m_dlg.GetSafeHwnd());
        SetActiveWindow(m_dlg.GetSafeHwnd());
        CUpdateDlg::PumpMessages();
        m_dlg.m_pfnStartWorker = &CountStart;
    }
    void Focus(int id) {
        SendMessageW(m_dlg.GetSafeHwnd(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(id)), TRUE);
    }
    // A key pressed and let go, through the dialog's keyboard handling as the modal loop does it.
    void Key(WPARAM key) {
        for (UINT message : {WM_KEYDOWN, WM_KEYUP}) {
            MSG msg = {GetFocus(), message, key, 0, 0, {0, 0}};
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
    EXPECT_FALSE(IsWindowEnabled(Item(IDC_UPDATE)));
    EXPECT_EQ(GetFocus(), Item(IDC_PROGRESS)) << "the focus during the update";
    // Pressed again and again, as by someone who sees nothing happen at first: the update goes on.
    for (int i = 0; i < 3; ++i)
        for (WPARAM key : {VK_SPACE, VK_RETURN})
            Key(key);
    EXPECT_FALSE(m_dlg.IsEnding()) << "a key closed the window mid-update";
    EXPECT_EQ(s_starts, 1);
    EXPECT_EQ(GetFocus(), Item(IDC_PROGRESS));
    // Exit stays in reach, for someone who means it.
    Key(VK_TAB);
    EXPECT_EQ(GetFocus(), Item(IDCANCEL)) << "Tab during the update";
    Key(VK_TAB);
    EXPECT_EQ(GetFocus(), Item(IDCANCEL)) << "Tab during the update, again";

    for (int code : {kStatusLinkError, kStatusDone}) {
        SCOPED_TRACE(code);
        Status(code == kStatusDone ? 100 : 0, code);
        EXPECT_EQ(GetFocus(), Item(IDC_UPDATE)) << "after the update";
        // Space now tries again rather than quitting, and the next update parks the focus too.
        Key(VK_SPACE);
        EXPECT_FALSE(m_dlg.IsEnding());
        EXPECT_EQ(GetFocus(), Item(IDC_PROGRESS));
        Key(VK_SPACE);
        Key(VK_RETURN);
        EXPECT_FALSE(m_dlg.IsEnding());
    }
    EXPECT_EQ(s_starts, 3);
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
    Status(100, kStatusDone);
    EXPECT_EQ(GetFocus(), Item(IDC_UPDATE));
}

// A click from elsewhere that leaves the focus where the user had put it takes nothing from it.
TEST_F(KeyboardTest, AClickFromAToolKeepsTheFocusWhereTheUserHadIt) {
    TempDirectory dir;
    if (GetActiveWindow() != m_dlg.GetSafeHwnd()) GTEST_SKIP() << "the window cannot be activated";
    Focus(IDCANCEL);
    PostClick();
    ASSERT_EQ(s_starts, 1);
    Status(100, kStatusDone);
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
    const std::wstring first = m_dlg.m_strWorkingFile;
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, taken);
    EXPECT_EQ(first.rfind(dir.File(L""), 0), 0u) << "made in the temporary folder";
    EXPECT_TRUE(ReadBytes(first) == ReadBytes(KESTRIX_IMAGE_WINPATH));
    Status(0, kStatusLinkError);
    PostClick();
    // The previous update's file goes first, so the name may come round again.
    const std::wstring second = m_dlg.m_strWorkingFile;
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
    while (GetTickCount64() < until) {
        CUpdateDlg::PumpMessages();
        Sleep(10);
    }
    EXPECT_TRUE(m_dlg.DestroyWindow());
    EXPECT_TRUE(ReadBytes(dir.File(L"TolmUpdate.bin")) == mine)
        << "a file of the old working file's name is not the window's to delete";
    EXPECT_EQ(m_dlg.m_hStopEvent, nullptr);
    EXPECT_EQ(m_dlg.m_hFontRes, nullptr);
    EXPECT_EQ(m_dlg.m_bmpBanner.GetSafeHandle(), nullptr);
    // Every thread the window started has ended.
    EXPECT_EQ(ThreadCount(), m_threadsBefore);
}

} // namespace
