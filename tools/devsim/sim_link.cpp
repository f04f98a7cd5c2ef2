/*
 * Owns one symbolic link as a path and target pair. An empty path means none is held. Make drops
 * the previous link first and fills the pair only once symlink succeeds, so a failed call leaves
 * the object empty.
 */
#include "tools/devsim/sim_link.h"

#include <cerrno>
#include <climits>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace devsim {

CLink::CLink(CLink&& other) noexcept
    : m_path(std::exchange(other.m_path, {})), m_target(std::exchange(other.m_target, {})) {}

CLink& CLink::operator=(CLink&& other) noexcept {
    if (this != &other) {
        Remove();
        m_path = std::exchange(other.m_path, {});
        m_target = std::exchange(other.m_target, {});
    }
    return *this;
}

int CLink::Make(const std::string& path, const std::string& target, Replace replace) {
    Remove();
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        const bool link = S_ISLNK(st.st_mode);
        // This stat follows the link and overwrites st, so the link type is read first.
        const bool dangling = link && stat(path.c_str(), &st) != 0;
        if (!link || (replace == Replace::Dangling && !dangling)) {
            errno = EEXIST;
            return 0;
        }
        unlink(path.c_str());
    }
    if (symlink(target.c_str(), path.c_str()) != 0) return 0;
    m_path = path;
    m_target = target;
    return 1;
}

void CLink::Remove() {
    if (m_path.empty()) return;
    char buffer[PATH_MAX];
    // readlink writes no terminator, so n sets the length of the string compared below.
    const ssize_t n = readlink(m_path.c_str(), buffer, sizeof buffer - 1);
    if (n >= 0 && std::string(buffer, size_t(n)) == m_target) unlink(m_path.c_str());
    m_path.clear();
    m_target.clear();
}

} // namespace devsim
