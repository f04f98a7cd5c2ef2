// The window's side of the engine's status notifications: each one is a message to the window.
#pragma once

#include <windows.h>

#include "engine/status.h"

constexpr UINT WM_UPDATE_STATUS = WM_USER + 1;

// The sink that sends every notification to `window` and waits until it is handled.
StatusSink WindowStatusSink(HWND window);
