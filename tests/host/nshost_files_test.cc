// nshost's own files: only regular files of a bounded size are read, and anything else stops
// the start-up (and `-t`) as any bad configuration does, with an error that names the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/host/nshost_harness.h"

namespace {

using namespace nshost_test;

// Each case swaps one of three configuration files for something that must be refused, then starts
// nshost on it twice, once with -t and once normally. Every round uses a fresh Server whose good
// files are written before one is replaced. start() has to return -1, the process must have exited
// by itself with a failure code, and its captured stderr must give the path and the reason.
TEST(NshostFiles, OnlyBoundedRegularFilesAreRead) {
    struct {
        std::string name, file;
        std::string kind;  // fifo, dir, zero, large
        std::string expect;
    } cases[] = {
        {"magnus.conf fifo", "magnus.conf", "fifo", "magnus.conf: cannot read a FIFO"},
        {"magnus.conf /dev/zero", "magnus.conf", "zero", "magnus.conf: cannot read a character"},
        {"magnus.conf directory", "magnus.conf", "dir", "magnus.conf: cannot read a directory"},
        {"obj.conf fifo", "obj.conf", "fifo", "obj.conf: cannot read a FIFO"},
        {"obj.conf directory", "obj.conf", "dir", "obj.conf: cannot read a directory"},
        {"obj.conf too large", "obj.conf", "large", "obj.conf: larger than 16 MiB"},
        {"userfile fifo", "users", "fifo", "users: cannot read a FIFO"},
        {"userfile /dev/zero", "users", "zero", "users: cannot read a character"},
    };
    for (const auto &tc : cases) {
        for (const char *mode : {"-t", ""}) {
            Server s;
            s.write_magnus();
            s.write_default_obj();
            const std::string p = s.path(tc.file);
            // The good file has to go first: mkfifo, mkdir and symlink fail with EEXIST on a name
            // that exists.
            unlink(p.c_str());
            if (tc.kind == "fifo") {
                ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << tc.name;
            } else if (tc.kind == "dir") {
                ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << tc.name;
            } else if (tc.kind == "zero") {
                ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0) << tc.name;
            } else {
                // The filler alone is 16777217 bytes, one over 16 MiB.
                write_file(p, "<Object name=\"default\">\n" +
                                  std::string((size_t{16} << 20) + 1, '#') + "\n</Object>\n");
            }
            std::vector<std::string> args;
            if (*mode) {
                args.push_back(mode);
            }
            EXPECT_EQ(s.start(args), -1) << tc.name << " " << mode;
            const std::string err = read_file(s.path("stderr.txt"));
            // start() also returns -1 when it gives up waiting, for instance on a process blocked
            // opening the FIFO. exit_status() is then still -1, for which WIFEXITED is false, so a
            // hang fails here.
            EXPECT_TRUE(WIFEXITED(s.exit_status()) && (*mode ? WEXITSTATUS(s.exit_status()) == 1
                                                             : WEXITSTATUS(s.exit_status()) != 0))
                << tc.name << " " << mode << ": " << s.exit_status() << "\n"
                << err;
            // Cutting the file name off p leaves the directory and its slash, to which expect adds
            // the name and reason.
            EXPECT_NE(err.find(p.substr(0, p.size() - tc.file.size()) + tc.expect),
                      std::string::npos)
                << tc.name << " " << mode << ": " << err;
        }
    }
}

}  // namespace
