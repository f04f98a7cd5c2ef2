// The progress bar control.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include "framework/wnd.h"

class CProgressCtrl : public CWnd {
  public:
    CProgressCtrl() = default;
    void SetRange(short lower, short upper) const {
        SendMessage(PBM_SETRANGE, 0, MAKELPARAM(lower, upper));
    }
    int SetPos(int pos) const {
        return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(pos)));
    }
    int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
};
