// A private folder for one test's files, removed with everything in it when the test ends.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {

class CTempDir {
  public:
    explicit CTempDir(const std::string& prefix = "kestrix-test") {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (mkdtemp(name.data())) m_path = name;
    }
    ~CTempDir() {
        if (m_path.empty()) return;
        const int rc = std::system(("rm -rf '" + m_path + "'").c_str());
        EXPECT_EQ(rc, 0) << "could not remove " << m_path;
    }
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(m_path.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

  private:
    std::string m_path;
};

} // namespace testsupport
