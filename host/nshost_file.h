// Reading the server's own files (magnus.conf, obj.conf, user files): regular files only and
// bounded in size, so that a FIFO, a device or a directory named by mistake is an error at
// start-up rather than a hang, a runaway read or an empty configuration.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace nshost {

inline constexpr size_t kMaxConfigFile = size_t{16} << 20;

// The whole file in `*text`; false with "PATH: what" in `*err`.
bool read_own_file(const std::string &path, std::string *text, std::string *err,
                   size_t limit = kMaxConfigFile);
// The same, split into lines (without their CR LF or LF).
bool read_own_lines(const std::string &path, std::vector<std::string> *lines, std::string *err,
                    size_t limit = kMaxConfigFile);
// Whether `path` is a regular file; false with "PATH: what" in `*err` (for files handed to
// others to open, such as plug-ins).
bool is_regular_file(const std::string &path, std::string *err);

}  // namespace nshost
