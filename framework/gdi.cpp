/*
 * Frees GDI objects, loads and measures bitmaps, and brackets one WM_PAINT for the classes of the
 * header.
 */
#include "framework/gdi.h"

#include "framework/dialog.h"

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject) return FALSE;
    BOOL deleted = ::DeleteObject(m_hObject);
    m_hObject = nullptr;
    return deleted;
}

BOOL CBitmap::LoadBitmap(UINT id) {
    HBITMAP bitmap = ::LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(id));
    if (!bitmap) return FALSE;
    // Reached only after a successful load, so a failed one leaves the bitmap held before in
    // place.
    Attach(bitmap);
    return TRUE;
}

int CBitmap::GetBitmap(BITMAP* info) const {
    if (!m_hObject) return 0;
    return ::GetObjectW(m_hObject, sizeof(BITMAP), info);
}

CPaintDC::CPaintDC(const CWnd& wnd) : CDC(nullptr), m_hWnd(wnd.GetSafeHwnd()), m_ps() {
    m_hDC = ::BeginPaint(m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC() {
    ::EndPaint(m_hWnd, &m_ps);
}
