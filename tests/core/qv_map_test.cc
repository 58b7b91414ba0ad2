// Property map, typed getters and properties files with substitution and inheritance.
#include "core/qv_map.h"
#include "core/qv_conf_check.h"
#include "core/qv_result.h"
#include "tests/support/capturing_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Exercises a name-to-value map from plain add and put up to whole properties files. The first
// tests work on a bare map: storage order, typed getters with defaults, list splitting, copying
// and dumping. PropertiesTest builds on this fixture and feeds text through temporary files, then
// checks duplicates, $(name) substitution and the copying of settings between workers by reference
// lines. Each test starts with a fresh map in m_, and tests that need another one midway free it
// and allocate again, so values fetched earlier must not be used past that point. References are
// resolved as a separate step once the reading is done.
class MapTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(qv_map_alloc(&m_)); }
    void TearDown() override { qv_map_free(&m_); }
    // The map keeps the pointer it is given, as the first test shows by getting &a back, so the
    // text behind value has to outlive the lookups that follow.
    void set(const char *name, const char *value) {
        // A failed ASSERT returns from this helper alone; the calling test goes on to its next
        // line.
        ASSERT_TRUE(qv_map_put(m_, name, value, nullptr));
    }
    qv_map_t *m_ = nullptr;
};

// Add appends even when the name is already there, while put replaces the first entry of that
// name, or appends when there is none. Lookups by name stop at the first match.
TEST_F(MapTest, AddPutOrderAndDuplicates) {
    int a = 1, b = 2, c = 3;
    EXPECT_TRUE(qv_map_add(m_, "k", &a));
    EXPECT_TRUE(qv_map_add(m_, "k", &b));
    EXPECT_EQ(qv_map_size(m_), 2);
    EXPECT_EQ(qv_map_get(m_, "k", nullptr), &a);
    EXPECT_EQ(qv_map_get_id(m_, "k"), 0);

    EXPECT_TRUE(qv_map_add(m_, "other", &b));
    void *old = nullptr;
    // Two entries are named "k"; put swaps the value of the one at index 0, from &a to &c, and
    // hands the previous value back through old. The second "k" still holds &b.
    EXPECT_TRUE(qv_map_put(m_, "k", &c, &old));
    EXPECT_EQ(old, &a);
    EXPECT_EQ(qv_map_value_at(m_, 0), &c);  // keeps its position
    EXPECT_STREQ(qv_map_name_at(m_, 2), "other");
    // "new" has no previous entry, so old is reset to null instead of keeping &a from the call
    // before. The indexes are now k, k, other, new, which gives 3.
    EXPECT_TRUE(qv_map_put(m_, "new", &a, &old));
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(qv_map_get_id(m_, "new"), 3);

    // Case matters; names sharing the first four bytes are told apart by the full compare.
    EXPECT_TRUE(qv_map_add(m_, "K", &b));
    EXPECT_TRUE(qv_map_add(m_, "abcdX", &a));
    EXPECT_TRUE(qv_map_add(m_, "abcdY", &b));
    EXPECT_EQ(qv_map_get(m_, "K", nullptr), &b);
    EXPECT_EQ(qv_map_get(m_, "abcdY", nullptr), &b);
    // "abcd" equals the first four bytes of "abcdX" and "abcdY" but is a shorter name, so it must
    // not match. "ab" covers a name shorter than those four bytes.
    EXPECT_EQ(qv_map_get(m_, "abcd", nullptr), nullptr);
    EXPECT_EQ(qv_map_get(m_, "ab", nullptr), nullptr);
}

TEST_F(MapTest, NullArguments) {
    EXPECT_EQ(qv_map_get(nullptr, "x", "d"), std::string_view("d").data());
    EXPECT_STREQ(qv_map_get_string(m_, nullptr, "d"), "d");
    EXPECT_EQ(qv_map_get_id(nullptr, "x"), -1);
    EXPECT_EQ(qv_map_get_id(m_, nullptr), -1);
    // A null map gives -1 and not 0, so a caller can tell it from an empty map.
    EXPECT_EQ(qv_map_size(nullptr), -1);
    EXPECT_EQ(qv_map_name_at(nullptr, 0), nullptr);
    EXPECT_EQ(qv_map_name_at(m_, -1), nullptr);
    EXPECT_EQ(qv_map_name_at(m_, 5), nullptr);
    EXPECT_EQ(qv_map_value_at(m_, -1), nullptr);
    EXPECT_FALSE(qv_map_put(nullptr, "x", "y", nullptr));
    EXPECT_FALSE(qv_map_put(m_, nullptr, "y", nullptr));
    EXPECT_FALSE(qv_map_add(nullptr, "x", "y"));
    EXPECT_FALSE(qv_map_alloc(nullptr));
    qv_map_t *none = nullptr;
    // Freeing through a pointer that is already null is refused with false and does no harm.
    EXPECT_FALSE(qv_map_free(&none));
    EXPECT_EQ(qv_map_get_int(nullptr, "x", 5), 5);
}

TEST_F(MapTest, CapacityGrowsInStepsOfFifty) {
    char name[16];
    for (int i = 0; i < 50; i++) {
        snprintf(name, sizeof(name), "n%d", i);
        // A null value is accepted and still takes a slot, so the growth can be tested with names
        // alone.
        ASSERT_TRUE(qv_map_add(m_, name, nullptr));
    }
    EXPECT_EQ(m_->capacity, 50u);
    // Fifty entries fill the first block exactly; the 51st is the one that makes the array grow,
    // from 50 to 100.
    ASSERT_TRUE(qv_map_add(m_, "n50", nullptr));
    EXPECT_EQ(m_->capacity, 100u);
    for (int i = 51; i < 500; i++) {
        snprintf(name, sizeof(name), "n%d", i);
        ASSERT_TRUE(qv_map_add(m_, name, nullptr));
    }
    // Samples indexes 0, 37, 74 up to 481, so entries from before and after many growth steps are
    // seen to keep their position.
    for (int i = 0; i < 500; i += 37) {
        snprintf(name, sizeof(name), "n%d", i);
        EXPECT_EQ(qv_map_get_id(m_, name), i);
    }
}

TEST_F(MapTest, IntegersWithSuffixes) {
    // k and m multiply by 1024 and 1048576 in either case: "2M" is 2 * 1048576 = 2097152. Text
    // without digits gives 0, but empty text gives the default 77. An unknown suffix is ignored,
    // as in "7x". Results outside the int range are clamped: "4000m" would be 4194304000 and
    // becomes 2147483647. The lowest int is written as a subtraction because 2147483648 does not
    // fit an int.
    struct {
        const char *value;
        int expected;
    } cases[] = {{"1k", 1024},
                 {"2M", 2097152},
                 {"10", 10},
                 {"abc", 0},
                 {"", 77},
                 {"7x", 7},
                 {"  12", 12},
                 {"-3", -3},
                 {"3K", 3072},
                 {"1m", 1048576},
                 {"k", 0},
                 {"99999999999", 2147483647},
                 {"4000m", 2147483647},
                 {"-4000m", -2147483647 - 1}};
    // The same name is set again for each case. Put replaces in place, so the getter sees the
    // current text and not the first one.
    for (const auto &c : cases) {
        set("v", c.value);
        EXPECT_EQ(qv_map_get_int(m_, "v", 77), c.expected) << "'" << c.value << "'";
    }
    EXPECT_EQ(qv_map_get_int(m_, "missing", -12), -12);
    // A text longer than the integer reader takes is refused: the default applies.
    std::string longv(150, '1');
    set("v", longv.c_str());
    EXPECT_EQ(qv_map_get_int(m_, "v", 5), 5);
}

TEST_F(MapTest, DoublesAndBooleans) {
    set("d", "2.5");
    EXPECT_DOUBLE_EQ(qv_map_get_double(m_, "d", 1.0), 2.5);
    EXPECT_DOUBLE_EQ(qv_map_get_double(m_, "missing", 0.25), 0.25);
    // 1e300 is beyond the range of a float, so this would fail if the default were narrowed on its
    // way through.
    EXPECT_DOUBLE_EQ(qv_map_get_double(m_, "missing", 1e300), 1e300);

    // The defaults differ from the expected result where the text decides, so a fallback cannot
    // pass for a match: "off" has default 1 and gives 0. "nonsense" and "typo" show that a word
    // need not be spelled exactly. "2", "" and "01" are not recognised and return the default as
    // it is, even a 5 that is neither 0 nor 1.
    struct {
        const char *text;
        int def, expected;
    } cases[] = {{nullptr, 7, 7}, {"off", 1, 0},      {"OFF", 1, 0},  {"false", 1, 0},
                 {"No", 1, 0},    {"nonsense", 1, 0}, {"0", 1, 0},    {"on", 0, 1},
                 {"ON", 0, 1},    {"yes", 0, 1},      {"True", 0, 1}, {"typo", 0, 1},
                 {"1", 0, 1},     {"2", 5, 5},        {"", 5, 5},     {"01", 5, 5}};
    for (const auto &c : cases) {
        EXPECT_EQ(qv_get_bool_code(c.text, c.def), c.expected) << (c.text ? c.text : "(null)");
    }
    set("b", "yes");
    EXPECT_EQ(qv_map_get_bool(m_, "b", 0), 1);
    EXPECT_EQ(qv_map_get_bool(m_, "missing", 1), 1);
    EXPECT_EQ(qv_map_get_bool(m_, "missing", 0), 0);
    // A nonzero number other than 1 also counts as true.
    EXPECT_STREQ(qv_get_bool(3), "True");
    EXPECT_STREQ(qv_get_bool(0), "False");
}

TEST_F(MapTest, StringAndIntLists) {
    set("l", "a, b,,c");
    // Starts at a wrong count, so the check below proves that the call writes it.
    unsigned n = 99;
    // Commas and blanks both separate, and empty pieces are dropped: "a, b,,c" gives three tokens,
    // not four or five.
    char **list = qv_map_get_string_list(m_, "l", &n, nullptr);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "b");
    EXPECT_STREQ(list[2], "c");
    EXPECT_STREQ(qv_map_get_string(m_, "l", nullptr), "a, b,,c");  // value untouched

    // Many tokens: the array grows past its steps of five.
    set("many", "1 2 3 4 5 6 7 8 9 10 11 12");
    list = qv_map_get_string_list(m_, "many", &n, nullptr);
    ASSERT_EQ(n, 12u);
    EXPECT_STREQ(list[11], "12");

    // With neither a value nor a default the result is null, and n is still set, here from 12 back
    // to 0.
    list = qv_map_get_string_list(m_, "missing", &n, nullptr);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(n, 0u);
    // The default text goes through the same splitting as a stored value; a tab separates too.
    list = qv_map_get_string_list(m_, "missing", &n, "x\ty");
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(list[1], "y");
    set("blank", " , ");
    // A value made of separators alone gives null like a missing one, so callers never get a list
    // with zero tokens here.
    EXPECT_EQ(qv_map_get_string_list(m_, "blank", &n, nullptr), nullptr);
    EXPECT_EQ(n, 0u);

    int ints[2] = {0, 0};
    set("i", "1 2 3");
    // The array length caps the result: of the three numbers the first two are stored, and the
    // return value counts those stored, not those found. A length of 0 therefore returns 0.
    EXPECT_EQ(qv_map_get_int_list(m_, "i", ints, 2, nullptr), 2);
    EXPECT_EQ(ints[0], 1);
    EXPECT_EQ(ints[1], 2);
    EXPECT_EQ(qv_map_get_int_list(m_, "i", ints, 0, nullptr), 0);
    EXPECT_EQ(qv_map_get_int_list(m_, "missing", ints, 2, nullptr), 0);
    EXPECT_EQ(qv_map_get_int_list(m_, "missing", ints, 2, "500,-503"), 2);
    EXPECT_EQ(ints[1], -503);
}

// The copy fills gaps and does not overwrite: dst lacks "a" and gets it, while its own "b" stays,
// so the size ends at 2 and not 3.
TEST_F(MapTest, CopyDuplicatesMissingEntries) {
    qv_map_t *dst = nullptr;
    ASSERT_TRUE(qv_map_alloc(&dst));
    // An array of its own gives the text a known address, which the pointer comparison below
    // relies on.
    char v1[] = "one";
    set("a", v1);
    set("b", "two");
    ASSERT_TRUE(qv_map_put(dst, "b", "mine", nullptr));
    EXPECT_TRUE(qv_map_copy(m_, dst));
    EXPECT_EQ(qv_map_size(dst), 2);
    EXPECT_STREQ(qv_map_get_string(dst, "a", nullptr), "one");
    EXPECT_NE(qv_map_get_string(dst, "a", nullptr), v1);  // a copy in dst's pool
    EXPECT_STREQ(qv_map_get_string(dst, "b", nullptr), "mine");
    qv_map_free(&dst);
    // Free also nulls the caller's pointer. Tests that free m_ and allocate again depend on a
    // valid or null m_ when TearDown frees it.
    EXPECT_EQ(dst, nullptr);
}

// An entry with a null value is reported with its index and then still listed, printed as
// '(null)'.
TEST_F(MapTest, DumpLogsEntries) {
    tarnel::testlog::CapturingLogger cl{QV_LOG_TRACE_LEVEL};
    set("a", "1");
    set("b", nullptr);
    qv_map_dump(m_, cl.get());
    EXPECT_TRUE(cl.contains("Dump of map: 'a' -> '1'"));
    EXPECT_TRUE(cl.contains("Map contains empty value for name 'b' at index 1"));
    EXPECT_TRUE(cl.contains("Dump of map: 'b' -> '(null)'"));
}

TEST(PropertyClasses, SuffixTests) {
    EXPECT_TRUE(qv_is_path_property("worker.x.class_path"));
    // The ending has to be class_path; a plain path does not put the name in this class.
    EXPECT_FALSE(qv_is_path_property("worker.x.path"));
    EXPECT_TRUE(qv_is_cmd_line_property("worker.x.cmd_line"));
    EXPECT_TRUE(qv_is_list_property("worker.x.mount"));
    EXPECT_TRUE(qv_is_list_property("worker.list"));
    // "amount" ends in the letters of "mount", but the match must begin right after a dot.
    EXPECT_FALSE(qv_is_list_property("worker.x.amount"));
    EXPECT_TRUE(qv_is_unique_property("worker.x.port"));
    EXPECT_TRUE(qv_is_unique_property("worker.maintain") == QV_FALSE);  // needs a dot before
    EXPECT_TRUE(qv_is_deprecated_property("worker.x.cachesize"));
    EXPECT_TRUE(qv_is_valid_property("worker.list"));
    EXPECT_TRUE(qv_is_valid_property("worker.maintain"));
    // The check for known attributes applies to names under "worker."; others, such as URI
    // patterns, pass whatever they are.
    EXPECT_TRUE(qv_is_valid_property("foo.bar"));
    EXPECT_TRUE(qv_is_valid_property("/app/*"));
    EXPECT_FALSE(qv_is_valid_property("worker.x.foo"));
    // Attribute names are case sensitive: port is known, Port is not.
    EXPECT_FALSE(qv_is_valid_property("worker.x.Port"));
    EXPECT_FALSE(qv_is_valid_property(nullptr));
    // The name is shorter than the ending it is tested for. This must be a plain false, since
    // counting back three characters from the end of "ab" would start before the string.
    EXPECT_FALSE(qv_is_some_property("ab", "abc", "."));
}

// Adds a log and temporary files to the map fixture. Both the map and the log collect across
// several reads in one test, so a log check can also match a line from an earlier read unless log_
// is cleared in between.
class PropertiesTest : public MapTest {
  protected:
    // This override replaces the base version, so it has to call MapTest::TearDown itself or the
    // map would not be freed.
    void TearDown() override {
        for (const auto &f : files_) {
            unlink(f.c_str());
        }
        MapTest::TearDown();
    }
    std::string write_file(const std::string &text) {
        // mkstemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/qv_map_props_XXXXXX";
        int fd = mkstemp(tmpl);
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string does not allow.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
        files_.push_back(tmpl);
        return tmpl;
    }
    // The file is written and closed before the reader opens it. The temporary path string lives
    // until the end of the whole call, so its c_str() stays valid while the file is read.
    int read(const std::string &text, int treatment = QV_MAP_DUPLICATES_MERGE) {
        return qv_map_read_properties(m_, nullptr, write_file(text).c_str(), nullptr, treatment,
                                      log_.get());
    }
    // Null means either no such entry or an entry without a value; tests that need the difference
    // also check the map's size.
    const char *get(const char *name) { return qv_map_get_string(m_, name, nullptr); }

    tarnel::testlog::CapturingLogger log_{QV_LOG_TRACE_LEVEL};
    std::vector<std::string> files_;
};

TEST_F(PropertiesTest, LineSyntax) {
    // Only a, x, spaced and last survive. The first '=' splits name from value, so x keeps
    // "a=b=c". Text after '#' is cut, and blanks, tabs and the carriage return around a value are
    // trimmed. Lines lacking '=', a name or a value are skipped without failing the read. The
    // commented worker.x.foo would fail it if it were parsed, and the last line has no newline.
    ASSERT_TRUE(
        read("a = b # comment\n"
             "   \n"
             "no equals sign\n"
             "#worker.x.foo=1\n"
             "x=a=b=c\n"
             "empty=\n"
             "=novalue\n"
             "\tspaced\t=\t v v \t\r\n"
             "last=1"));
    EXPECT_STREQ(get("a"), "b");
    EXPECT_STREQ(get("x"), "a=b=c");
    EXPECT_STREQ(get("spaced"), "v v");
    EXPECT_STREQ(get("last"), "1");
    EXPECT_EQ(get("empty"), nullptr);
    EXPECT_EQ(qv_map_size(m_), 4);
    EXPECT_TRUE(log_.contains("Adding property 'a' with value 'b' to map."));
}

TEST_F(PropertiesTest, MergingAndReplacing) {
    // What happens to a repeated name depends on its ending. Lists join with a comma, class_path
    // with ':', cmd_line with a space and distance with '*'. port holds a single value, so the
    // later one wins and a message names both.
    ASSERT_TRUE(
        read("worker.list=a\nworker.list=b\n"
             "worker.x.port=1\nworker.x.port=2\n"
             "worker.x.class_path=/a\nworker.x.class_path=/b\n"
             "worker.x.cmd_line=-x\nworker.x.cmd_line=-y\n"
             "worker.x.distance=d1\nworker.x.distance=d2\n"));
    EXPECT_STREQ(get("worker.list"), "a,b");
    EXPECT_TRUE(log_.contains("Concatenated value is: worker.list -> a,b"));
    EXPECT_STREQ(get("worker.x.port"), "2");
    EXPECT_TRUE(
        log_.contains("Duplicate key 'worker.x.port' detected - previous value '1' will be "
                      "overwritten with '2'."));
    EXPECT_STREQ(get("worker.x.class_path"), "/a:/b");
    EXPECT_STREQ(get("worker.x.cmd_line"), "-x -y");
    EXPECT_STREQ(get("worker.x.distance"), "d1*d2");
    EXPECT_EQ(qv_map_get_id(m_, "worker.list"), 0);  // first position kept

    qv_map_free(&m_);
    ASSERT_TRUE(qv_map_alloc(&m_));
    // With the replace treatment the later value stands alone and nothing is joined.
    ASSERT_TRUE(read("/a=w1\n/a=w2\n", QV_MAP_DUPLICATES_REPLACE));
    EXPECT_STREQ(get("/a"), "w2");
    EXPECT_TRUE(log_.contains("Duplicate key '/a' detected"));
}

TEST_F(PropertiesTest, UnsupportedAndDeprecatedNames) {
    // An unknown worker attribute ends the read with false, but entries from the lines before it
    // stay in the map.
    EXPECT_FALSE(read("worker.x.host=h\nworker.x.foo=1\nworker.x.port=9\n"));
    EXPECT_TRUE(
        log_.contains("The attribute 'worker.x.foo' is not supported - please check the "
                      "documentation for the supported attributes."));
    EXPECT_STREQ(get("worker.x.host"), "h");
    EXPECT_EQ(get("worker.x.port"), nullptr);  // reading stopped

    // A deprecated name is milder than an unknown one: it is logged, stored, and the read still
    // succeeds.
    EXPECT_TRUE(read("foo.bar=1\nworker.y.cachesize=3\n"));
    EXPECT_STREQ(get("foo.bar"), "1");
    EXPECT_STREQ(get("worker.y.cachesize"), "3");
    EXPECT_TRUE(
        log_.contains("The attribute 'worker.y.cachesize' is deprecated - please check the "
                      "documentation for the correct replacement."));
}

TEST_F(PropertiesTest, Substitution) {
    setenv("QV_MAP_TEST_HOST", "envhost", 1);
    unsetenv("QV_MAP_TEST_NONE");
    qv_map_t *env = nullptr;
    ASSERT_TRUE(qv_map_alloc(&env));
    qv_map_put(env, "FROM_ENV_MAP", "envmap", nullptr);
    // The lines are fed one by one and their order matters: base must be stored before p and q can
    // refer to it. A name is looked for among the stored properties, in the env map and in the
    // process environment.
    const char *lines[] = {
        "base=/opt",
        "worker.x.host=$(QV_MAP_TEST_HOST)",
        "worker.y.host=$(QV_MAP_TEST_NONE)",
        "p=$(base)/lib:$(base)/bin",
        "q=pre$(QV_MAP_TEST_NONE)mid$(base)post",
        "r=$(FROM_ENV_MAP)",
        "s=$(base",
        "self=$(self_ref)",
        "self_ref=$(self_ref)",
    };
    for (const char *line : lines) {
        ASSERT_TRUE(qv_map_read_property(m_, env, line, QV_MAP_DUPLICATES_MERGE, log_.get()));
    }
    EXPECT_STREQ(get("worker.x.host"), "envhost");
    // A reference that cannot be resolved stays in the value as written instead of turning into
    // empty text, which keeps the mistake visible. An unclosed one, as in s, is kept too.
    EXPECT_STREQ(get("worker.y.host"), "$(QV_MAP_TEST_NONE)");
    EXPECT_STREQ(get("p"), "/opt/lib:/opt/bin");
    // One unknown name does not stop the scan: the text after it is still handled and $(base)
    // becomes /opt.
    EXPECT_STREQ(get("q"), "pre$(QV_MAP_TEST_NONE)mid/optpost");
    EXPECT_STREQ(get("r"), "envmap");
    EXPECT_STREQ(get("s"), "$(base");
    EXPECT_STREQ(get("self_ref"), "$(self_ref)");

    // A replacement is not scanned again, and at most 21 references are examined.
    ASSERT_TRUE(qv_map_read_property(m_, env, "loop=$(self_ref)$(base)", 1, log_.get()));
    // self_ref holds its own reference as text, so scanning the inserted text again would never
    // end. The scan goes on behind it and still resolves $(base).
    EXPECT_STREQ(get("loop"), "$(self_ref)/opt");
    std::string many = "many=";
    // Four references more than the limit of 21, so the value must end with four that are still
    // unreplaced.
    for (int i = 0; i < 25; i++) {
        many += "$(base)";
    }
    ASSERT_TRUE(qv_map_read_property(m_, env, many.c_str(), 1, log_.get()));
    std::string expected;
    for (int i = 0; i < 21; i++) {
        expected += "/opt";
    }
    for (int i = 21; i < 25; i++) {
        expected += "$(base)";
    }
    EXPECT_EQ(std::string(get("many")), expected);
    qv_map_free(&env);
}

TEST_F(PropertiesTest, FileFailuresAndModificationTime) {
    EXPECT_FALSE(
        qv_map_read_properties(m_, nullptr, "/nonexistent/x.properties", nullptr, 1, log_.get()));
    EXPECT_FALSE(qv_map_read_properties(m_, nullptr, nullptr, nullptr, 1, log_.get()));
    // The missing map alone is reason enough to refuse, whatever the path names.
    EXPECT_FALSE(qv_map_read_properties(nullptr, nullptr, "/tmp", nullptr, 1, log_.get()));
    std::string f = write_file("a=1\n");
    // The reader fills this in from the file; the value is compared with what stat reports.
    time_t mtime = 0;
    ASSERT_TRUE(qv_map_read_properties(m_, nullptr, f.c_str(), &mtime, 1, log_.get()));
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(mtime, st.st_mtime);
    EXPECT_TRUE(qv_file_exists(f.c_str()));
    // A directory exists but does not count as a file.
    EXPECT_FALSE(qv_file_exists("/tmp"));
    EXPECT_FALSE(qv_file_exists(nullptr));
}

TEST_F(PropertiesTest, OverlongLineIsRefused) {
    std::string text = "a=1\nb=" + std::string(9000, 'x') + "\nc=3\n";
    EXPECT_FALSE(read(text));
    EXPECT_STREQ(get("a"), "1");
    EXPECT_EQ(get("b"), nullptr);
    EXPECT_EQ(get("c"), nullptr);
    EXPECT_TRUE(log_.contains("Line 2 of properties file"));
    // A line of exactly 8191 characters still fits.
    qv_map_free(&m_);
    ASSERT_TRUE(qv_map_alloc(&m_));
    // "b=" and 8189 characters make exactly 8191.
    std::string fits = "b=" + std::string(8189, 'y');
    EXPECT_TRUE(read(fits + "\nc=3\n" + fits));
    // b occurs twice and is merged: 8189 + 1 separator + 8189 = 16379. The limit holds for a line,
    // not for a joined value.
    EXPECT_EQ(strlen(get("b")), 2 * 8189u + 1);
    EXPECT_STREQ(get("c"), "3");
}

TEST_F(PropertiesTest, ReferenceInheritance) {
    ASSERT_TRUE(
        read("worker.template.port=8009\n"
             "worker.template.host=backend\n"
             "worker.node1.reference=worker.template\n"
             "worker.node1.host=other\n"));
    ASSERT_TRUE(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()));
    EXPECT_STREQ(get("worker.node1.port"), "8009");
    EXPECT_STREQ(get("worker.node1.host"), "other");
    // Inheriting shares the string within one map, unlike qv_map_copy, which duplicates it for the
    // other map.
    EXPECT_EQ(get("worker.node1.port"), get("worker.template.port"));  // same string
    // A dot is appended to the name in the reference, so worker.template does not also pick up
    // settings of a worker whose name merely starts the same.
    EXPECT_TRUE(log_.contains("Copying values from worker.template. to worker.node1."));
    EXPECT_TRUE(
        log_.contains("Checking for references with prefix worker. with wildcard (recursion 1)"));
}

TEST_F(PropertiesTest, ChainedReferences) {
    ASSERT_TRUE(
        read("worker.a.reference=worker.b\n"
             "worker.b.reference=worker.c\n"
             "worker.b.host=bhost\n"
             "worker.c.port=3\n"
             "worker.c.host=chost\n"));
    // worker.b is completed from worker.c before worker.a copies from it. So a receives port 3
    // through b, and host "bhost", because b's own host already kept "chost" out.
    ASSERT_TRUE(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()));
    EXPECT_STREQ(get("worker.b.port"), "3");
    EXPECT_STREQ(get("worker.a.port"), "3");
    EXPECT_STREQ(get("worker.a.host"), "bhost");
    EXPECT_TRUE(log_.contains(
        "Checking for references with prefix worker.b without wildcard (recursion 2)"));
}

TEST_F(PropertiesTest, ReferenceFailures) {
    ASSERT_TRUE(read("worker.a.reference=worker.missing\n"));
    EXPECT_FALSE(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()));
    EXPECT_TRUE(log_.contains("Reference 'worker.missing.' not found"));

    EXPECT_FALSE(qv_map_resolve_references(nullptr, "worker.", 1, 1, log_.get()));
    EXPECT_TRUE(log_.contains("NULL parameters"));

    qv_map_free(&m_);
    ASSERT_TRUE(qv_map_alloc(&m_));
    // Two workers that refer to each other would recurse without end; the depth limit of 20 turns
    // this into a failure.
    ASSERT_TRUE(read("worker.a.reference=worker.b\nworker.b.reference=worker.a\n"));
    EXPECT_FALSE(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()));
    // The message names the worker at which the limit was hit, and the test accepts either of the
    // two.
    EXPECT_TRUE(
        log_.contains("Recursion limit 20 for worker references with prefix 'worker.a' reached") ||
        log_.contains("Recursion limit 20 for worker references with prefix 'worker.b' reached"));
}

// One reference that fails leaves the others resolved: start-up goes on with them.
TEST_F(PropertiesTest, FailedReferenceLeavesTheOthersResolved) {
    // The broken reference comes first, so worker.b gets its port only if the work goes on after
    // the failure.
    ASSERT_TRUE(
        read("worker.a.reference=worker.missing\n"
             "worker.t.port=7\n"
             "worker.b.reference=worker.t\n"));
    EXPECT_FALSE(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()));
    EXPECT_TRUE(log_.contains("Reference 'worker.missing.' not found"));
    EXPECT_STREQ(get("worker.b.port"), "7");
}

// The check warns about exactly the chains that the resolution does not follow to their end.
TEST_F(PropertiesTest, CheckedChainLimitIsTheResolutionsLimit) {
    // Runs once at the limit and once just past it. Workers w0 to w(n-1) each refer to the next,
    // and only wn has a port, so w0 gets a port only when all n references are followed.
    for (int n : {QV_CONF_REFERENCE_CHAIN_MAX, QV_CONF_REFERENCE_CHAIN_MAX + 1}) {
        SCOPED_TRACE(n);
        qv_map_free(&m_);
        ASSERT_TRUE(qv_map_alloc(&m_));
        std::string text;
        for (int i = 0; i < n; i++) {
            text += "worker.w" + std::to_string(i) + ".reference=worker.w" + std::to_string(i + 1) +
                    "\n";
        }
        text += "worker.w" + std::to_string(n) + ".port=7\n";
        ASSERT_TRUE(read(text));
        // Drops the lines logged by the read and the previous pass, so that the match below
        // concerns this check alone.
        log_.clear();
        // A chain that is too long is only a warning here, so the check returns true in both
        // passes although the resolution then fails. The check runs first because resolving adds
        // entries to the map.
        EXPECT_TRUE(qv_conf_check_references(m_, nullptr, log_.get()));
        bool too_long = n > QV_CONF_REFERENCE_CHAIN_MAX;
        EXPECT_EQ(log_.contains("starts a chain of " + std::to_string(n) + " references"), too_long)
            << log_.text();
        EXPECT_EQ(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()), !too_long);
        EXPECT_EQ(get("worker.w0.port") != nullptr, !too_long);
    }
}

// A reference to a worker without settings is a warning that names a near one.
TEST_F(PropertiesTest, MissingTemplateIsAWarningWithANearName) {
    ASSERT_TRUE(read("worker.tpl.port=7\nworker.a.reference=worker.tmpl\n"));
    // The check passes with a warning, whereas resolving a reference to a missing worker returns
    // false.
    EXPECT_TRUE(qv_conf_check_references(m_, nullptr, log_.get()));
    EXPECT_TRUE(
        log_.contains("'worker.a.reference' names 'worker.tmpl', which has no settings: "
                      "nothing is inherited from it; define worker.tmpl.* or fix the "
                      "name; did you mean 'worker.tpl'?"))
        << log_.text();
}

// The check walks each chain once: a long chain and many workers on one template are quick
// for any count (a cubic walk took seconds for 1600).
TEST_F(PropertiesTest, ReferenceCheckFindsLoopsInLongChains) {
    std::string text;
    for (int i = 0; i < 5000; i++) {
        text +=
            "worker.w" + std::to_string(i) + ".reference=worker.w" + std::to_string(i + 1) + "\n";
    }
    // The last worker points back to w17, not to w0: w0 to w16 lead into the loop without being
    // part of it. Comparing each step with the starting worker alone would not find it.
    text += "worker.w5000.reference=worker.w17\n";
    ASSERT_TRUE(read(text));
    EXPECT_FALSE(qv_conf_check_references(m_, nullptr, log_.get()));
    // The path is shortened to its first three names and its last three before the repeated w17.
    // Left out are w3 to w4997, which makes 4995.
    EXPECT_TRUE(
        log_.contains("reference loop: worker.w0 -> worker.w1 -> worker.w2 -> ... (4995 "
                      "more) -> worker.w4998 -> worker.w4999 -> worker.w5000 -> "
                      "worker.w17; remove one of these reference lines"))
        << log_.text();
}

TEST_F(PropertiesTest, ReferenceToOwnPrefixEnds) {
    // worker.a.b extends worker.a: the copy must not visit its own new entries.
    ASSERT_TRUE(read("worker.a.port=1\nworker.a.host=h\nworker.a.b.reference=worker.a\n"));
    ASSERT_TRUE(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()));
    EXPECT_STREQ(get("worker.a.b.port"), "1");
    EXPECT_STREQ(get("worker.a.b.host"), "h");
    EXPECT_EQ(get("worker.a.b.b.reference"), nullptr);
    // Three lines read plus the inherited port and host. The reference line itself also begins
    // with "worker.a." but must not be copied below worker.a.b.
    EXPECT_EQ(qv_map_size(m_), 5);
}

TEST_F(PropertiesTest, SelfNestingReferencesAreBounded) {
    // worker.t.x inherits from its own template; worker.n copies the template. Copying the
    // nested reference along would give worker.n.x.x.x... without end: it is not copied,
    // the settings it brought are.
    ASSERT_TRUE(
        read("worker.t.host=h\n"
             "worker.t.x.reference=worker.t\n"
             "worker.n.reference=worker.t\n"));
    EXPECT_TRUE(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()));
    EXPECT_STREQ(get("worker.n.host"), "h");
    EXPECT_STREQ(get("worker.t.x.host"), "h");
    EXPECT_STREQ(get("worker.n.x.host"), "h");
    EXPECT_EQ(get("worker.n.x.reference"), nullptr);
    // Three lines read plus n.host, t.x.host and n.x.host.
    EXPECT_EQ(qv_map_size(m_), 6);

    // Two workers nesting each other: worker.a.x from worker.b, worker.b.y from worker.a.
    qv_map_free(&m_);
    ASSERT_TRUE(qv_map_alloc(&m_));
    ASSERT_TRUE(
        read("worker.a.port=1\n"
             "worker.a.x.reference=worker.b\n"
             "worker.b.host=h\n"
             "worker.b.y.reference=worker.a\n"));
    // Here each copy creates new names for the other worker to copy, so the growth is stopped by a
    // limit and reported as a failure. What was inherited until then stays, and the size remains
    // bounded.
    EXPECT_FALSE(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()));
    EXPECT_TRUE(log_.contains("makes the properties grow beyond their limits"));
    EXPECT_STREQ(get("worker.a.x.host"), "h");
    EXPECT_LE(qv_map_size(m_), 1000 + 16);
}

TEST_F(PropertiesTest, ManyWorkersFromOneTemplate) {
    std::string text;
    // Forty repeats of each name leave two template entries: the last socket_timeout, 39, and one
    // joined mount list.
    for (int k = 0; k < 40; k++) {
        text += "worker.template.socket_timeout=" + std::to_string(k) + "\n";
        text += "worker.template.mount=/m" + std::to_string(k) + "\n";
    }
    for (int w = 0; w < 200; w++) {
        text += "worker.node" + std::to_string(w) + ".reference=worker.template\n";
        text += "worker.node" + std::to_string(w) + ".port=" + std::to_string(w) + "\n";
    }
    ASSERT_TRUE(read(text));
    // Each of the 200 workers gains two entries, so the map goes from 402 to 802 and grows several
    // times while it is being copied from.
    ASSERT_TRUE(qv_map_resolve_references(m_, "worker.", 1, 1, log_.get()));
    EXPECT_STREQ(get("worker.node199.socket_timeout"), "39");
    EXPECT_STREQ(get("worker.node7.port"), "7");
}

TEST_F(PropertiesTest, InheritKeepsOwnSettings) {
    set("s.x", "1");
    set("s.y", "2");
    set("t.y", "mine");
    // The copying step on its own: names under "s." are added under "t." where missing, and t.y
    // keeps its value. The prefixes include their dot. A source without entries gives false.
    EXPECT_TRUE(qv_map_inherit_properties(m_, "s.", "t.", log_.get()));
    EXPECT_STREQ(get("t.x"), "1");
    EXPECT_STREQ(get("t.y"), "mine");
    EXPECT_FALSE(qv_map_inherit_properties(m_, "none.", "t.", log_.get()));
    EXPECT_TRUE(log_.contains("Reference 'none.' not found"));
}

TEST(Hex, UpperCaseDigits) {
    const unsigned char bytes[] = {0x00, 0x9f, 0xab, 0x10};
    // Two digits for each of the four bytes plus the terminator.
    char out[9];
    EXPECT_EQ(qv_hextocstr(bytes, out, 4), out);
    EXPECT_STREQ(out, "009FAB10");
    // A length of 0 still writes the terminator, so the digits from the call before are no longer
    // seen.
    EXPECT_STREQ(qv_hextocstr(bytes, out, 0), "");
}

}  // namespace
