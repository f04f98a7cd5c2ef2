/*
 * Turns a window handle into a status sink; the lambda keeps a copy of the handle.
 */
#include "platform/status.h"

#ifdef _WIN32
#include <windows.h>

namespace platform {

StatusSink WindowStatusSink(void* window) {
    HWND hwnd = static_cast<HWND>(window);
    return [hwnd](unsigned value, int code) {
        SendMessageW(hwnd, WM_UPDATE_STATUS, static_cast<WPARAM>(value), static_cast<LPARAM>(code));
    };
}

} // namespace platform
#endif
