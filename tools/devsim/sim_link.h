// A symbolic link made by devsim: the name a test or a Wine prefix opens (--link), or a plugged
// camera's device node and sysfs entry.
#pragma once

#include <string>

namespace devsim {

// Removed again, at the latest when the object goes, but only while it still points where it was
// made to point: another program may have taken the name meanwhile.
class CLink {
  public:
    // What may stand at the path and is replaced: a dangling link (left by a run that was killed),
    // or any link. Anything else (a user's file, a folder) is never removed.
    enum class Replace { Dangling, AnyLink };

    CLink() = default;
    ~CLink() { Remove(); }
    CLink(const CLink&) = delete;
    CLink& operator=(const CLink&) = delete;
    CLink(CLink&& other) noexcept;
    CLink& operator=(CLink&& other) noexcept;

    // 1 made; 0 not, with errno set (EEXIST: something we may not replace is there).
    int Make(const std::string& path, const std::string& target, Replace replace);
    void Remove();

  private:
    std::string m_path, m_target;
};

} // namespace devsim
