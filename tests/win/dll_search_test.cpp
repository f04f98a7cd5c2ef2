// The process's DLL search: after RestrictDllSearch a DLL beside the program is not loaded by its
// bare name, while one lying there was before; system DLLs still load.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/dll_search.h"

namespace {

std::wstring ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L"\\/"));
}

// A copy of the marker DLL beside this program, removed again afterwards.
struct PlantedCopy {
    std::wstring path;
    explicit PlantedCopy(const wchar_t* name) : path(ProgramFolder() + L"\\" + name) {
        CopyFileW(KESTRIX_PLANT_DLL_WINPATH, path.c_str(), FALSE);
    }
    ~PlantedCopy() {
        DeleteFileW(path.c_str());
        DeleteFileW((path + L".loaded").c_str());
    }
    PlantedCopy(const PlantedCopy&) = delete;
    PlantedCopy& operator=(const PlantedCopy&) = delete;
};

TEST(DllSearch, KeepsDllsBesideTheProgramOutOnceRestricted) {
    PlantedCopy before(L"kx_search_before.dll");
    PlantedCopy after(L"kx_search_after.dll");
    ASSERT_NE(GetFileAttributesW(after.path.c_str()), INVALID_FILE_ATTRIBUTES);

    // The default search takes the program's folder: the test's fixture can be found at all.
    HMODULE found = LoadLibraryW(L"kx_search_before.dll");
    EXPECT_NE(found, nullptr);
    if (found) FreeLibrary(found);

    EXPECT_EQ(platform::RestrictDllSearch(), 1);
    HMODULE planted = LoadLibraryW(L"kx_search_after.dll");
    EXPECT_EQ(planted, nullptr);
    if (planted) FreeLibrary(planted);

    HMODULE comctl = platform::LoadSystemLibrary(L"comctl32.dll");
    EXPECT_NE(comctl, nullptr);
    EXPECT_NE(GetProcAddress(comctl, "InitCommonControlsEx"), nullptr);
}

} // namespace
