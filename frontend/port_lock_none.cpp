#include "frontend/port_lock.h"

namespace frontend {

// A COM port, and the port a browser grants a page, open for one program at a time: the open
// itself is the lock.
bool CPortLock::Take(const std::string&, std::string*) {
    return true;
}

void CPortLock::Release() {
    m_path.clear();
}

std::string CPortLock::FileName(const std::string& port) {
    return port;
}

} // namespace frontend
