#include "app/window_status.h"

StatusSink WindowStatusSink(HWND window) {
    return [window](unsigned value, int code) {
        SendMessageW(window, WM_UPDATE_STATUS, static_cast<WPARAM>(value),
                     static_cast<LPARAM>(code));
    };
}
