// An empty file of its own under /tmp for a test's log or input.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarnel::testfile {

// The new file's path, or "" when it could not be made; `prefix` names the test.
inline std::string make_temp_file(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        return "";
    }
    close(fd);
    return tmpl;
}

}  // namespace tarnel::testfile
