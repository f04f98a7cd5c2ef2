// The application object: runs the main window.
#pragma once

#include "framework/win_app.h"

class CUpdateApp : public CWinApp {
  public:
    CUpdateApp() = default;
    BOOL InitInstance() override;
};

extern CUpdateApp theApp;
