// Update.exe without its guard against planted DLLs: COMCTL32.dll and comdlg32.dll in its import
// table and the default DLL search. The planting test runs it to show that its planted DLLs do get
// loaded.
#include <windows.h>
// after windows.h, which it needs
#include <commctrl.h>
#include <commdlg.h>

#include "framework/win_app.h"

// Referenced data keeps the imports in the table even though nothing calls them.
extern "C" __attribute__((used)) void* const kestrix_old_imports[] = {
    reinterpret_cast<void*>(&InitCommonControls), reinterpret_cast<void*>(&GetOpenFileNameW)};

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    app->InitInstance();
    return 0;
}
