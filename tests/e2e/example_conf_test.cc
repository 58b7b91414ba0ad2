// The example configuration in conf/ is what the README's check command checks: as it is
// shipped, beside a build folder named build/, `nshost -t -c conf` passes and writes nothing.
#include <string>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

TEST(ExampleConfTest, ChecksAsShipped) {
    TempDir dir;
    // The layout of a source tree: conf/ with build/ beside it.
    ASSERT_EQ(std::system(("cp -r '" + kSourceDir + "/conf' '" + dir.path() + "/conf' && ln -s '" +
                           kBinDir + "/..' '" + dir.path() + "/build'")
                              .c_str()),
              0);
    Child check;
    ASSERT_TRUE(check.spawn(
        {"/bin/sh", "-c", "cd '" + dir.path() + "' && exec build/bin/nshost -t -c conf"},
        dir / "out", dir / "err"));
    ASSERT_TRUE(check.wait_exit(60000));
    EXPECT_TRUE(WIFEXITED(check.status()) && WEXITSTATUS(check.status()) == 0) << check.err();
    EXPECT_NE(check.err().find("is ok"), std::string::npos) << check.err();
    std::string listing = "cd '" + dir.path() + "/conf' && ls | sort | tr '\\n' ' '";
    FILE *ls = popen(listing.c_str(), "r");
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, ls);
    pclose(ls);
    EXPECT_EQ(std::string(buf, n), "demo magnus.conf obj.conf static workers.properties ");
}

}  // namespace
}  // namespace e2e
