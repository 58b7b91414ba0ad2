// A folder of its own under /tmp for a test's files, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace tarnel::testfile {

class TempDir {
  public:
    // `prefix` names the test in the folder's name; path() is "" when it could not be made.
    explicit TempDir(const std::string &prefix = "tarnel_e2e") {
        std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
        const char *d = mkdtemp(tmpl.data());
        path_ = d ? d : "";
    }
    // TARNEL_E2E_KEEP=1 keeps the folders (configuration, logs) for a look after a failure.
    ~TempDir() {
        if (path_.empty() || std::getenv("TARNEL_E2E_KEEP"))
            return;
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace tarnel::testfile
