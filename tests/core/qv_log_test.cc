// Logger: level parsing, line layout, cutting, concurrency and the null logger.
#include "core/qv_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty string, the
// same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Newlines are dropped, and a final one adds no empty entry: "a\n\nb\n" gives "a", "" and "b". A
// last piece without a newline still counts as a line.
std::vector<std::string> split_lines(const std::string &s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(s.substr(start));
            break;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Gives each test its own temporary file; the test opens the logger at the level it needs.
// Contents are read through a separate stream while the logger is still open, so the tests rely on
// a line having reached the file when qv_log returns.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkstemp writes the final name over the
        // X characters. Only that name is kept; the descriptor is closed at once.
        char tmpl[] = "/tmp/qv_log_test_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override {
        if (l_) {
            qv_close_file_logger(&l_);
        }
        unlink(path_.c_str());
    }
    void open(int level) {
        ASSERT_TRUE(qv_open_file_logger(&l_, path_.c_str(), level));
        ASSERT_NE(l_, nullptr);
    }
    std::string contents() const { return read_file(path_); }
    // Empties the file under the open logger. This relies on the next write going to the end of
    // the file; a remembered offset would leave a gap of zero bytes before it.
    void clear() { ASSERT_EQ(ftruncate(fileno(l_->output), 0), 0); }

    std::string path_;
    qv_logger_t *l_ = nullptr;
};

// Only whole names count: "debugx" falls back to 2, and so does "warning", since the accepted name
// is "warn" (3).
TEST(LogLevel, ParsesNamesCaseInsensitivelyAndDefaultsToInfo) {
    struct {
        const char *name;
        int level;
    } cases[] = {{"trace", 0}, {"DEBUG", 1},   {"Info", 2}, {"warn", 3},  {"error", 4},
                 {"EMERG", 5}, {"warning", 2}, {"", 2},     {nullptr, 2}, {"debugx", 2}};
    for (const auto &c : cases) {
        EXPECT_EQ(qv_parse_log_level(c.name), c.level) << (c.name ? c.name : "(null)");
    }
}

TEST_F(LoggerTest, LineLayoutWithDefaultStamp) {
    open(QV_LOG_INFO_LEVEL);
    int rc = qv_log(l_, "../common/qv_util", 42, "my_func", QV_LOG_INFO_LEVEL, "hello %d", 7);
    EXPECT_EQ(rc, 7);  // the length the message needed
    std::string s = contents();
    // The milliseconds stand before the year, inside the stamp. The two captured numbers are the
    // process and thread ids checked below, and the directory part of the file argument must be
    // gone.
    std::regex re(
        R"(^\[[A-Z][a-z]{2} [A-Z][a-z]{2} \d{2} \d{2}:\d{2}:\d{2}\.\d{3} \d{4}\] \[(\d+):(\d+)\] )"
        R"(\[info\] my_func::qv_util \(42\): hello 7\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(s, m, re)) << s;
    EXPECT_EQ(std::stol(m[1]), static_cast<long>(getpid()));
    EXPECT_EQ(std::stoul(m[2]), qv_gettid());
}

TEST_F(LoggerTest, FileComponentFunctionAndVerbs) {
    open(QV_LOG_TRACE_LEVEL);
    qv_set_time_fmt(l_, "");
    // Setting the format can itself log a line at debug level, which this trace logger lets
    // through. With that line gone and the stamp empty, the three lines can be compared exactly.
    clear();
    qv_log(l_, "a\\b\\win.cc", 1, nullptr, QV_LOG_TRACE_LEVEL, "t");
    qv_log(l_, "/x/y/z.cc", 2, "f", QV_LOG_WARNING_LEVEL, "w");
    qv_log(l_, "plain.cc", 3, "g", QV_LOG_EMERG_LEVEL, "e");
    auto lines = split_lines(contents());
    ASSERT_EQ(lines.size(), 3u);
    std::string pid = "[" + std::to_string(getpid()) + ":" + std::to_string(qv_gettid()) + "] ";
    // A null function name drops the "::" as well. Both backslash and slash count as directory
    // separators.
    EXPECT_EQ(lines[0], pid + "[trace] win.cc (1): t");
    EXPECT_EQ(lines[1], pid + "[warn] f::z.cc (2): w");
    EXPECT_EQ(lines[2], pid + "[emerg] g::plain.cc (3): e");
}

TEST_F(LoggerTest, LevelFilterWritesNothing) {
    open(QV_LOG_INFO_LEVEL);
    // A filtered line returns 0, whereas a logger that cannot write returns -1.
    EXPECT_EQ(qv_log(l_, QV_LOG_DEBUG, "not %s", "shown"), 0);
    EXPECT_FALSE(QV_IS_DEBUG_LEVEL(l_));
    EXPECT_EQ(contents(), "");
    // log_to_file applies the level too.
    char line[16] = "direct";
    // The length passed is that of the text alone, six characters; the newline found in the file
    // comes from the call.
    EXPECT_FALSE(log_to_file(l_, QV_LOG_DEBUG_LEVEL, 6, line));
    EXPECT_TRUE(log_to_file(l_, QV_LOG_ERROR_LEVEL, 6, line));
    EXPECT_EQ(contents(), "direct\n");
}

TEST_F(LoggerTest, SubSecondPlaceholders) {
    open(QV_LOG_DEBUG_LEVEL);
    struct {
        const char *fmt;
        const char *re;
        int kind;
    } cases[] = {
        {"[%H:%M:%S.%Q] ", R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] )", 1},
        {"[%H:%M:%S.%q] ", R"(^\[\d{2}:\d{2}:\d{2}\.\d{6}\] )", 2},
        {"<%Y> ", R"(^<\d{4}> )", 0},
        {"%Q|%q ", R"(^\d{3}\|)", 1},  // %Q wins over %q
    };
    for (const auto &c : cases) {
        clear();
        qv_set_time_fmt(l_, c.fmt);
        // The kind is 1 for three digits (%Q), 2 for six (%q) and 0 for no sub-second field. The
        // second clear removes anything that setting the format logged.
        EXPECT_EQ(l_->stamp_subsec_kind, c.kind) << c.fmt;
        clear();
        qv_log(l_, QV_LOG_INFO, "x");
        std::string s = contents();
        EXPECT_TRUE(std::regex_search(s, std::regex(c.re))) << c.fmt << " -> " << s;
    }
}

TEST_F(LoggerTest, PreprocessingLogsAndRespectsLimits) {
    open(QV_LOG_DEBUG_LEVEL);
    clear();
    qv_set_time_fmt(l_, "%S.%Q ");
    // %Q is replaced by three zeros that hold the place of the digits: "%S.%Q " becomes "%S.000 ",
    // seven characters long, with the digits starting at offset 3.
    EXPECT_STREQ(l_->stamp_format_prepared, "%S.000 ");
    EXPECT_EQ(l_->stamp_subsec_offset, 3);
    EXPECT_EQ(l_->stamp_prepared_length, 7);
    EXPECT_NE(contents().find("Pre-processed log time stamp format is '%S.000 '"),
              std::string::npos);

    // A placeholder too far into the format leaves no sub-second field.
    std::string far(61, 'x');
    far += "%Q";
    qv_set_time_fmt(l_, far.c_str());
    EXPECT_EQ(l_->stamp_subsec_kind, 0);
    // Text after the placeholder is cut at 63 characters.
    std::string longtail = "%Q" + std::string(100, 'y');
    qv_set_time_fmt(l_, longtail.c_str());
    EXPECT_EQ(l_->stamp_subsec_kind, 1);
    // The placeholder takes three characters and the tail 100, so 60 of the tail remain.
    EXPECT_EQ(strlen(l_->stamp_format_prepared), 63u);
    EXPECT_EQ(l_->stamp_prepared_length, 63);
}

TEST_F(LoggerTest, LongMessageIsCutAndEndsWithNewline) {
    open(QV_LOG_INFO_LEVEL);
    std::string big(20000, 'a');
    int rc = qv_log(l_, QV_LOG_INFO, "%s", big.c_str());
    // The result is the length the message needed, not what was written, so a caller can notice
    // the cut.
    EXPECT_EQ(rc, 20000);
    std::string s = contents();
    // The text, prefix included, may fill QV_LOG_LINE_SIZE - 3 characters, and the newline adds
    // one. The checks below make sure that no terminating zero byte reaches the file and that the
    // only newline is the last character.
    ASSERT_EQ(s.size(), static_cast<size_t>(QV_LOG_LINE_SIZE - 3 + 1));
    EXPECT_EQ(s.back(), '\n');
    EXPECT_EQ(s.find('\0'), std::string::npos);
    EXPECT_EQ(s.find('\n'), s.size() - 1);

    // A message that fills the usable size exactly is not cut.
    clear();
    // An empty message measures the prefix. The prefix includes the source line number, so this
    // call and the exact-fit call below must have line numbers with equally many digits, or the
    // computed length is off.
    qv_log(l_, QV_LOG_INFO, "%s", "");
    size_t prefix = contents().size() - 1;
    clear();
    std::string exact(QV_LOG_LINE_SIZE - 3 - prefix, 'b');
    qv_log(l_, QV_LOG_INFO, "%s", exact.c_str());
    s = contents();
    EXPECT_EQ(s.size(), static_cast<size_t>(QV_LOG_LINE_SIZE - 3 + 1));
    // The size alone would be the same for a cut line; the last "b" before the newline shows the
    // end of the text.
    EXPECT_EQ(s.substr(s.size() - 2), "b\n");
}

// A value with a newline must not write a line of its own that reads like a real one.
TEST_F(LoggerTest, ControlCharactersInValuesAreEscaped) {
    open(QV_LOG_INFO_LEVEL);
    qv_set_time_fmt(l_, "");
    // The line from its level on.
    auto tail = [&] {
        std::string s = contents();
        // When "[info]" is missing, find returns npos and substr would throw. The min turns that
        // into an empty string, so the comparison fails with a readable message.
        return s.substr(std::min(s.size(), s.find("[info]")));
    };
    // The first value imitates a log line of its own after a newline. The second covers carriage
    // return, tab, escape and delete. The third must pass unchanged: UTF-8 bytes are not control
    // characters, and a backslash is not doubled.
    struct {
        const char *value, *written;
    } cases[] = {
        {"x\n[info] qv_status_page.cc (1): update by user 'alice'",
         "x\\x0a[info] qv_status_page.cc (1): update by user 'alice'"},
        {"a\rb\tc\x1b[31m\x7f", "a\\x0db\\x09c\\x1b[31m\\x7f"},
        {"caf\xc3\xa9 \\x41", "caf\xc3\xa9 \\x41"},
    };
    for (const auto &c : cases) {
        clear();
        qv_log(l_, "f.cc", 1, nullptr, QV_LOG_INFO_LEVEL, "value '%s'", c.value);
        EXPECT_EQ(tail(), std::string("[info] f.cc (1): value '") + c.written + "'\n");
    }
    // The message's own trailing newline is the line's end, not an escaped character.
    clear();
    qv_log(l_, "f.cc", 2, nullptr, QV_LOG_INFO_LEVEL, "done\n");
    EXPECT_EQ(tail(), "[info] f.cc (2): done\n");
    // Escapes that reach the end of the buffer are cut whole; one line still.
    clear();
    // Each newline grows to four characters, so 5000 of them need 20000. As an escape is never
    // split, up to three characters may stay unused at the end, hence a limit on the size and not
    // an exact value.
    std::string many(5000, '\n');
    qv_log(l_, QV_LOG_INFO, "%sz%s", "x", many.c_str());
    std::string s = contents();
    EXPECT_LE(s.size(), static_cast<size_t>(QV_LOG_LINE_SIZE - 3 + 1));
    EXPECT_EQ(s.find('\n'), s.size() - 1);
    EXPECT_EQ(s.substr(s.size() - 5), "\\x0a\n");
}

TEST(OpenLogger, CreatesTheFileForOwnerAndGroupOnly) {
    char dir[] = "/tmp/qv_log_mode_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The path must not exist yet, because the mode is applied only when a file is created; one
    // made by mkstemp would keep its own.
    std::string path = std::string(dir) + "/new.log";
    // With the mask at 0 the file shows the mode the logger asked for. The mask belongs to the
    // whole process, so it is restored right after the open.
    mode_t old = umask(0);
    qv_logger_t *l = nullptr;
    ASSERT_TRUE(qv_open_file_logger(&l, path.c_str(), QV_LOG_INFO_LEVEL));
    umask(old);
    qv_log(l, QV_LOG_ERROR, "x");
    qv_close_file_logger(&l);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    unlink(path.c_str());
    rmdir(dir);
}

// A long message is cut, but a prefix that does not fit drops the whole line and returns 0.
TEST_F(LoggerTest, OverlongPrefixWritesNothing) {
    open(QV_LOG_INFO_LEVEL);
    std::string func(9000, 'f');
    EXPECT_EQ(qv_log(l_, "x.cc", 1, func.c_str(), QV_LOG_INFO_LEVEL, "m"), 0);
    EXPECT_EQ(contents(), "");
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
    open(QV_LOG_INFO_LEVEL);
    // Payloads run from 100 characters for thread 0 to 3600 for thread 7, each of one letter, so a
    // piece of another thread's line would show up. The check reads the thread number as a single
    // digit, so kThreads must not exceed 10.
    constexpr int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([this, t] {
            std::string payload(static_cast<size_t>(100 + t * 500), static_cast<char>('a' + t));
            for (int i = 0; i < kLines; i++) {
                qv_log(l_, QV_LOG_INFO, "T%d %s", t, payload.c_str());
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    auto lines = split_lines(contents());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The head is matched by a pattern and the long payload compared as it is (a pattern
    // over lines of kilobytes takes seconds).
    std::regex head(R"(^\[.*\] \[\d+:\d+\] \[info\] .*::qv_log_test\.cc \(\d+\)$)");
    for (const auto &line : lines) {
        // "): T" ends the head; the thread digit is at cut + 4 and a space and the payload follow.
        // The size check comes before these positions are read.
        size_t cut = line.find("): T");
        ASSERT_NE(cut, std::string::npos) << line.substr(0, 200);
        ASSERT_TRUE(std::regex_match(line.substr(0, cut + 1), head)) << line.substr(0, 200);
        ASSERT_GT(line.size(), cut + 6) << line.substr(0, 200);
        int t = line[cut + 4] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 200);
        EXPECT_EQ(line.substr(cut + 5), " " + std::string(static_cast<size_t>(100 + t * 500),
                                                          static_cast<char>('a' + t)));
    }
}

TEST_F(LoggerTest, TraceKeepsErrno) {
    open(QV_LOG_TRACE_LEVEL);
    // Drops whatever opening at trace level may have logged, so that exactly two lines are
    // expected at the end.
    clear();
    errno = EAGAIN;
    QV_TRACE_ENTER(l_);
    EXPECT_EQ(errno, EAGAIN);
    QV_TRACE_EXIT(l_);
    EXPECT_EQ(errno, EAGAIN);
    // Even a failing write keeps errno.
    qv_logger_t broken = *l_;
    FILE *ro = fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    broken.output = ro;
    errno = ENOENT;
    qv_log(&broken, QV_LOG_ERROR, "lost");
    EXPECT_EQ(errno, ENOENT);
    fclose(ro);
    auto lines = split_lines(contents());
    // Enter and exit only: the line sent to the broken copy must not reach the real file.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[trace] TestBody::qv_log_test.cc"), std::string::npos);
    EXPECT_NE(lines[0].find("): enter"), std::string::npos);
    EXPECT_NE(lines[1].find("): exit"), std::string::npos);
}

// Covers a null logger, a null address of a logger, and a logger without a stream. Logging through
// the first and last returns -1, closing or writing directly returns false, and the trace macros
// and the time format call just have to return.
TEST(NullLogger, EveryCallIsSafe) {
    qv_logger_t *l = nullptr;
    EXPECT_EQ(qv_log(l, QV_LOG_ERROR, "x %d", 1), -1);
    QV_TRACE_ENTER(l);
    QV_TRACE_EXIT(l);
    EXPECT_FALSE(QV_IS_DEBUG_LEVEL(l));
    EXPECT_FALSE(qv_close_file_logger(&l));
    EXPECT_FALSE(qv_close_file_logger(nullptr));
    qv_set_time_fmt(nullptr, "%Q");
    char line[8] = "x";
    EXPECT_FALSE(log_to_file(nullptr, QV_LOG_ERROR_LEVEL, 1, line));

    qv_logger_t no_file{};
    no_file.write_line = log_to_file;
    EXPECT_EQ(qv_log(&no_file, QV_LOG_ERROR, "x"), -1);
    EXPECT_FALSE(log_to_file(&no_file, QV_LOG_ERROR_LEVEL, 1, line));
}

TEST(OpenLogger, FailuresLeaveNothing) {
    // A non-null start value shows that the failing call itself sets the pointer to null. It
    // points to nothing and must not be dereferenced.
    qv_logger_t *l = reinterpret_cast<qv_logger_t *>(0x1);
    EXPECT_FALSE(qv_open_file_logger(&l, "/nonexistent-dir/x.log", 0));
    EXPECT_EQ(l, nullptr);
    l = reinterpret_cast<qv_logger_t *>(0x1);
    EXPECT_FALSE(qv_open_file_logger(&l, nullptr, 0));
    EXPECT_EQ(l, nullptr);
    EXPECT_FALSE(qv_open_file_logger(nullptr, "/tmp/x", 0));
    l = reinterpret_cast<qv_logger_t *>(0x1);
    EXPECT_FALSE(qv_attach_file_logger(&l, -1, 0));
    EXPECT_EQ(l, nullptr);
}

TEST(OpenLogger, AppendsAndAttachesToDescriptor) {
    char tmpl[] = "/tmp/qv_log_attach_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Existing content, to show that neither attaching nor opening by path truncates the file.
    ASSERT_EQ(write(fd, "old\n", 4), 4);
    qv_logger_t *l = nullptr;
    ASSERT_TRUE(qv_attach_file_logger(&l, fd, QV_LOG_INFO_LEVEL));
    qv_set_time_fmt(l, "");
    qv_log(l, "f.cc", 9, nullptr, QV_LOG_INFO_LEVEL, "new");
    EXPECT_TRUE(qv_close_file_logger(&l));
    // Closing resets the pointer, which is then used again to open the same file by its path.
    EXPECT_EQ(l, nullptr);
    ASSERT_TRUE(qv_open_file_logger(&l, tmpl, QV_LOG_INFO_LEVEL));
    qv_set_time_fmt(l, "");
    qv_log(l, "f.cc", 10, nullptr, QV_LOG_INFO_LEVEL, "again");
    qv_close_file_logger(&l);
    auto lines = split_lines(read_file(tmpl));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "old");
    EXPECT_NE(lines[1].find("[info] f.cc (9): new"), std::string::npos);
    EXPECT_NE(lines[2].find("[info] f.cc (10): again"), std::string::npos);
    unlink(tmpl);
}

TEST(OpenLogger, AttachesToWriteOnlyDescriptor) {
    char tmpl[] = "/tmp/qv_log_wronly_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    // mkstemp opens for reading and writing, so the file is opened again for writing only.
    // Attaching must not ask for read access, since fdopen may refuse a mode the descriptor does
    // not allow.
    fd = ::open(tmpl, O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    qv_logger_t *l = nullptr;
    ASSERT_TRUE(qv_attach_file_logger(&l, fd, QV_LOG_INFO_LEVEL));
    qv_log(l, QV_LOG_ERROR, "written");
    qv_close_file_logger(&l);
    EXPECT_NE(read_file(tmpl).find("): written\n"), std::string::npos);
    unlink(tmpl);
}

}  // namespace
