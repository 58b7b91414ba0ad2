// nsapi/nsapi30.h against the published interface's tables (copied into tests/nsapi/abi):
// the slot indices, types and record layouts are checked when the generated C file compiles;
// here the slot names' order and the slot each public name calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nsapi/nsapi30.h"

extern "C" {
// One public name and the address it resolves to, kept as data: the tests compare `calls` and do
// not call through it.
struct nsapi_abi_name {
    const char *name;
    const void *calls;
};
// Fills `out` from the start and returns how many entries it wrote. It is given no capacity, so
// the caller's array must be large enough.
size_t nsapi_abi_public_names(struct nsapi_abi_name *out);
}

namespace {

using Row = std::vector<std::string>;

// Splits each line after the first at its tabs. An empty cell at the end of a line is dropped, so
// rows can differ in length and callers check the size before reading optional cells. A file that
// cannot be opened gives no rows rather than an error; the count checks in the tests then fail.
std::vector<Row> read_table(const std::string &file) {
    std::ifstream in(std::string(TARNEL_SOURCE_DIR) + "/tests/nsapi/abi/" + file);
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        Row r;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t')) {
            r.push_back(cell);
        }
        rows.push_back(r);
    }
    return rows;
}

constexpr size_t kSlots30 = sizeof(nsapi30_dispatch_t) / sizeof(void (*)());
constexpr size_t kSlots302 = sizeof(nsapi302_dispatch_t) / sizeof(void (*)());

// Tables whose every slot holds a value that names its table and index.
struct MarkedTables {
    uintptr_t t30[kSlots30];
    uintptr_t t302[kSlots302];
    // These initializers run before the constructor body, so they hold the tables that were
    // installed before the markers replace them.
    nsapi30_dispatch_t *saved30 = __nsapi30_table;
    nsapi302_dispatch_t *saved302 = __nsapi302_table;

    MarkedTables() {
        for (size_t i = 0; i < kSlots30; i++) {
            // Slot 119, for example, holds 0x300077. The markers are not callable, so a test must
            // put a real function in a slot before calling through it.
            t30[i] = 0x300000 + i;
        }
        for (size_t i = 0; i < kSlots302; i++) {
            t302[i] = 0x302000 + i;
        }
        __nsapi30_table = reinterpret_cast<nsapi30_dispatch_t *>(t30);
        __nsapi302_table = reinterpret_cast<nsapi302_dispatch_t *>(t302);
    }
    ~MarkedTables() {
        __nsapi30_table = saved30;
        __nsapi302_table = saved302;
    }
};

TEST(NsapiAbi, SlotListsNameEverySlotInPublishedOrder) {
    const char *const names30[] = {
#define NAME(n) #n,
        NSAPI30_SLOTS(NAME)};
    const char *const names302[] = {NSAPI302_SLOTS(NAME)};
#undef NAME
    struct {
        const char *file;
        const char *const *names;
        size_t count;
    } tables[] = {{"slots-nsapi30.tsv", names30, std::size(names30)},
                  {"slots-nsapi302.tsv", names302, std::size(names302)}};
    for (const auto &t : tables) {
        std::vector<Row> rows = read_table(t.file);
        // Stops the test on a mismatch, because the loop below indexes `names` by row number.
        ASSERT_EQ(rows.size(), t.count) << t.file;
        for (size_t i = 0; i < rows.size(); i++) {
            EXPECT_EQ(rows[i][0], std::to_string(i)) << t.file;
            EXPECT_EQ(rows[i][1], std::string("f_") + t.names[i]) << t.file << " slot " << i;
        }
    }
    // Ties the list to the struct: a slot declared in only one of them changes one count and not
    // the other.
    EXPECT_EQ(std::size(names30), kSlots30);
    EXPECT_EQ(std::size(names302), kSlots302);
}

TEST(NsapiAbi, EveryPublicNameCallsItsPublishedSlot) {
    MarkedTables marked;
    std::vector<nsapi_abi_name> got(400);
    // The names must be collected while `marked` is alive, since the addresses are read from the
    // installed tables. The vector then shrinks to the entries written.
    got.resize(nsapi_abi_public_names(got.data()));
    std::map<std::string, uintptr_t> calls;
    for (const nsapi_abi_name &n : got) {
        calls[n.name] = reinterpret_cast<uintptr_t>(n.calls);
    }
    size_t checked = 0;
    for (const Row &r : read_table("public-names.tsv")) {
        ASSERT_GE(r.size(), 4u);
        if (r.size() > 4 && r[4].find('(') != std::string::npos) {
            continue;  // a fixed-argument form: below
        }
        const uintptr_t base = r[1] == "__nsapi302_table" ? 0x302000 : 0x300000;
        // Checked first because `calls[...]` would insert a zero entry for a missing name.
        ASSERT_TRUE(calls.count(r[0])) << r[0];
        EXPECT_EQ(calls[r[0]], base + std::stoul(r[3])) << r[0] << " should call " << r[2];
        checked++;
    }
    // filebuf_open_nostat is listed twice.
    EXPECT_EQ(checked, got.size() + 1);
}

// pblock_find, pblock_remove, session_dns and session_maxdns: one slot, a fixed argument.
pb_param *g_fr_result = nullptr;
int g_fr_remove = -1;
int g_dns_verify = -1;

pb_param *record_fr(const char *, pblock *, int remove) {
    g_fr_remove = remove;
    return g_fr_result;
}
char *record_dns(Session *, int verify) {
    g_dns_verify = verify;
    return nullptr;
}

TEST(NsapiAbi, FixedArgumentFormsPassTheirArgument) {
    MarkedTables marked;
    // Replaces two markers with real functions, as the cases below do call through these slots.
    marked.t30[119] = reinterpret_cast<uintptr_t>(&record_fr);
    marked.t30[142] = reinterpret_cast<uintptr_t>(&record_dns);
    // Confirms that `pblock_fr` resolves to slot 119 before anything is called through it.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(&pblock_fr), reinterpret_cast<uintptr_t>(&record_fr));
    struct {
        const char *name;
        int (*call)();
        int *seen;
        int expect;
    } cases[] = {
        {"pblock_find", [] { return pblock_find("x", nullptr) ? 1 : 0; }, &g_fr_remove, 0},
        {"pblock_remove", [] { return pblock_remove("x", nullptr) ? 1 : 0; }, &g_fr_remove, 1},
        {"session_dns", [] { return session_dns(nullptr) ? 1 : 0; }, &g_dns_verify, 0},
        {"session_maxdns", [] { return session_maxdns(nullptr) ? 1 : 0; }, &g_dns_verify, 1},
    };
    // Two cases share each variable, so it is reset to -1, which no case expects; a call that
    // never reaches the recorder cannot pass on an earlier value.
    for (const auto &c : cases) {
        *c.seen = -1;
        c.call();
        EXPECT_EQ(*c.seen, c.expect) << c.name;
    }
}

}  // namespace
