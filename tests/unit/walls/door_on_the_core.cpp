// A door as the walls allow it: the core, the engine's events and the protocol's constants.
#include "engine/events.h"
#include "engine/protocol.h"
#include "frontend/camera_update.h"

int DoorOnTheCore() {
    return protocol::kMaxBlockSize + static_cast<int>(sizeof(frontend::CCameraUpdate));
}
