// The application object: prepares the process and runs the main window.
#pragma once

#include "framework/win_app.h"

class CUpdateApp : public CWinApp {
  public:
    CUpdateApp() = default;
    BOOL InitInstance() override;
};

// Enables the privilege `name` in the process's token: 1 when the token was adjusted.
int EnablePrivilege(const wchar_t* name);

extern CUpdateApp theApp;
