// Drawing objects that delete themselves, and device contexts.
#pragma once

#include <windows.h>

#include "framework/wnd.h"

// Owns one GDI object; deleted with DeleteObject or at destruction.
class CGdiObject {
  public:
    CGdiObject() = default;
    ~CGdiObject() { DeleteObject(); }
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;

    // Takes ownership of `object`, deleting the one held before.
    void Attach(HGDIOBJ object) {
        DeleteObject();
        m_hObject = object;
    }
    HGDIOBJ GetSafeHandle() const { return m_hObject; }
    BOOL DeleteObject();

  protected:
    HGDIOBJ m_hObject = nullptr;
};

class CBitmap : public CGdiObject {
  public:
    // Loads bitmap `id` of the program's resources; 1 loaded.
    BOOL LoadBitmap(UINT id);
    // Fills `info` with the bitmap's size and format; 0 when no bitmap is held.
    int GetBitmap(BITMAP* info) const;
    HBITMAP GetHandle() const { return static_cast<HBITMAP>(m_hObject); }
};

class CFont : public CGdiObject {
  public:
    HFONT GetHandle() const { return static_cast<HFONT>(m_hObject); }
};

// A device context that the caller does not own.
class CDC {
  public:
    explicit CDC(HDC hDC) : m_hDC(hDC) {}
    HDC GetSafeHdc() const { return m_hDC; }
    HGDIOBJ SelectObject(const CGdiObject& object) const {
        return ::SelectObject(m_hDC, object.GetSafeHandle());
    }
    BOOL DrawIcon(int x, int y, HICON icon) const { return ::DrawIcon(m_hDC, x, y, icon); }

  protected:
    HDC m_hDC;
};

// The device context of one WM_PAINT: BeginPaint at construction, EndPaint at destruction.
class CPaintDC : public CDC {
  public:
    explicit CPaintDC(const CWnd& wnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

  private:
    HWND m_hWnd;
    PAINTSTRUCT m_ps;
};
