/*
 * Starts the program: InitInstance enables the debug privilege on systems of major version 6 or
 * higher, then runs the update dialog modally and returns FALSE once it has closed.
 */
#include "app/update_app.h"

#include "app/update_dlg.h"

CUpdateApp theApp;

namespace {
constexpr DWORD kFirstVistaMajor = 6;
} // namespace

int EnablePrivilege(const wchar_t* name) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return 0;
    TOKEN_PRIVILEGES privileges = {};
    int adjusted = 0;
    if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        adjusted =
            AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr)
                ? 1
                : 0;
    }
    // Reached whether or not the lookup succeeded, so the handle does not leak.
    CloseHandle(token);
    return adjusted;
}

BOOL CUpdateApp::InitInstance() {
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    // A failed query leaves the version 0, and the token alone.
    GetVersionExW(&version);
    if (version.dwMajorVersion >= kFirstVistaMajor) EnablePrivilege(L"SeDebugPrivilege");

    CUpdateDlg dlg(nullptr);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // The dialog lives on this stack frame, so the pointer must not outlast it.
    m_pMainWnd = nullptr;
    return FALSE;
}
