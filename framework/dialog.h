// A dialog from a template with a message map, run modally by its own message loop so that
// PreTranslateMessage sees every message before the dialog manager does.
#pragma once

#include <windows.h>

#include <cstddef>

#include "framework/wnd.h"

class CDialog;

// The one message that stands for all WM_CTLCOLOR* messages in a map; the kind of control
// (CTLCOLOR_*) reaches the handler as its third argument.
constexpr UINT kMsgCtlColor = 0x0019;

// One entry of a message map. WM_COMMAND entries also match the notification code and the control
// id. The adapter calls the handler; it returns 1 when the message was handled, the handler's
// message result in *result.
struct MessageMapEntry {
    UINT message;
    UINT code;
    UINT id;
    int (*call)(CDialog* self, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

// A class's entries, searched in order before those of its base class.
struct MessageMap {
    const MessageMap* base;
    const MessageMapEntry* entries;
    size_t count;
};

// Adapters from a handler's signature to a map entry.
namespace msgmap {
template <class T, void (T::*F)()> int Void(CDialog* self, UINT, WPARAM, LPARAM, LRESULT* result) {
    (static_cast<T*>(self)->*F)();
    *result = 0;
    return 1;
}
template <class T, LRESULT (T::*F)(WPARAM, LPARAM)>
int WParamLParam(CDialog* self, UINT, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    *result = (static_cast<T*>(self)->*F)(wParam, lParam);
    return 1;
}
// A handler that may leave the message to the default processing: it returns false then.
template <class T, bool (T::*F)(WPARAM, LPARAM)>
int Handled(CDialog* self, UINT, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    *result = 0;
    return (static_cast<T*>(self)->*F)(wParam, lParam) ? 1 : 0;
}
template <class T, HCURSOR (T::*F)()>
int Cursor(CDialog* self, UINT, WPARAM, LPARAM, LRESULT* result) {
    *result = reinterpret_cast<LRESULT>((static_cast<T*>(self)->*F)());
    return 1;
}
template <class T, HBRUSH (T::*F)(HDC, HWND, UINT)>
int CtlColor(CDialog* self, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    *result = reinterpret_cast<LRESULT>((static_cast<T*>(self)->*F)(
        reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), msg - WM_CTLCOLORMSGBOX));
    return 1;
}
} // namespace msgmap

// What DoDataExchange gets: the dialog whose controls are bound.
struct CDataExchange {
    CDialog* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

// Binds the control `id` of the dialog to `control`.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

class CDialog : public CWnd {
  public:
    CDialog(UINT templateId, HWND parent);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Creates the window, runs it until EndDialog, destroys it; the end code, -1 when the window
    // could not be created.
    INT_PTR DoModal();
    // Creates the window without running a loop (the caller pumps); 1 created.
    BOOL Create();
    void EndDialog(int result);
    // 1 once EndDialog has been called while the dialog runs.
    int IsEnding() const { return m_bEnding; }
    // The dialog lays itself out again when its DPI changes: the dialog manager's own scaling of
    // the template (Windows 10 1703 and later) is turned off, so that the two do not fight.
    void TakeOverDpiChanges() const;

    virtual BOOL DestroyWindow();
    virtual BOOL PreTranslateMessage(MSG* msg);

  protected:
    virtual const MessageMap* GetMessageMap() const;
    virtual void DoDataExchange(CDataExchange* pDX);
    virtual BOOL OnInitDialog();
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    BOOL UpdateData(BOOL saveAndValidate);

  private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT msg, WPARAM wParam, LPARAM lParam);
    const MessageMapEntry* FindEntry(UINT msg, WPARAM wParam) const;

    UINT m_nIDTemplate;
    HWND m_hParent;
    int m_bEnding = 0;
    int m_nModalResult = -1;
};

// The module whose resources the window code loads (the executable itself).
HINSTANCE AfxGetResourceHandle();
