// A door that reaches past the core for the session itself: the walls must not let it build.
#include "engine/flash.h"

int DoorPastTheCore() {
    return static_cast<int>(sizeof(CFLASH));
}
