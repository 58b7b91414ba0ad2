/*
 * Checks how orx14 control messages are built and parsed, without a network. Build tests let a
 * marshal call fill the message buffer and compare the bytes behind the packet header. Parse tests
 * put a hand-made payload into the same buffer, run an unmarshal call and look at the login record
 * or the context table it fills. Both kinds also read the trace-level log file, because error
 * texts and the absence of secrets are part of what is tested. The buffer, login record and log
 * belong to the fixture and are set up anew for each test.
 */
#include "orx14/qv_orx14.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/qv_log.h"
#include "core/qv_result.h"
#include "orx14/qv_md5.h"
#include "tests/support/temp_file.h"

namespace {

using bytes = std::vector<unsigned char>;

// Payload builder for received messages.
struct payload {
    bytes b;
    // Keeps the low 8 bits. Like the other builders it returns the payload itself, so calls can be
    // chained in wire order.
    payload &u8(unsigned v) {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    // High byte first: u32(0x80010000) becomes 80 01 00 00.
    payload &u16(unsigned v) { return u8(v >> 8).u8(v & 0xFF); }
    payload &u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    // A string is a 16-bit length, its bytes and a zero that the length does not count: "vh"
    // becomes 00 02 76 68 00. Null is the length FFFF with nothing behind it, which keeps it
    // distinct from the empty string, 00 00 00.
    payload &str(const char *s) {
        if (s == nullptr)
            return u16(0xFFFF);
        size_t n = strlen(s);
        u16(static_cast<unsigned>(n));
        b.insert(b.end(), s, s + n);
        return u8(0);
    }
    // Adds bytes with neither length nor terminator, for the fixed-size seed and for strings that
    // are cut short on purpose.
    payload &raw(const std::string &s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// Shared state for the message tests. msg_ works directly on the storage of store_, so a test can
// read built bytes from the array or plant received ones in it.
class Orx14Test : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = tarnel::testfile::make_temp_file("qv_orx14_test");
        ASSERT_FALSE(path_.empty());
        ASSERT_EQ(qv_open_file_logger(&l_, path_.c_str(), QV_LOG_TRACE_LEVEL), QV_TRUE);
        // This call reports success as 0, unlike the neighbouring ones that return QV_TRUE.
        ASSERT_EQ(qv_b_set_buffer(&msg_, store_.data(), static_cast<int>(store_.size())), 0);
        // The record has no initialiser of its own. Zeroing it gives null names and an empty seed,
        // which the tests and the free in TearDown count on.
        memset(&login_, 0, sizeof(login_));
    }
    void TearDown() override {
        qv_close_file_logger(&l_);
        unlink(path_.c_str());
        // The parsed engine name is heap memory that the fixture has to release. It stays null in
        // tests that never accept a login, and free ignores null.
        free(login_.servlet_engine_name);
    }
    // Returns the whole log since SetUp, not just the latest messages. The flush comes first
    // because lines still held in the stdio buffer would be missing from the file.
    std::string log_text() {
        fflush(l_->output);
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The payload of the packet just built (behind the 4 header bytes).
    bytes built() const { return bytes(store_.begin() + 4, store_.begin() + msg_.length); }
    // The buffer as the receive path leaves it, with the type byte already read.
    void received(const payload &p) {
        // Fills the storage with a non-zero pattern first, so a parser that reads beyond the
        // message length meets 0xEE bytes and not zeros that could pass for a terminator or an
        // empty string.
        store_.fill(0xEE);
        std::copy(p.b.begin(), p.b.end(), store_.begin());
        msg_.length = static_cast<int32_t>(p.b.size());
        // Parsing starts at the first payload byte: the array holds neither a header nor a type
        // byte here.
        msg_.read_pos = 0;
    }

    std::string path_;
    qv_logger_t *l_ = nullptr;
    std::array<unsigned char, 8192> store_{};
    qv_msg_buf_t msg_{};
    qv_login_service_t login_;
};

TEST_F(Orx14Test, LoginInitPayload) {
    login_.negotiation = ORX14_DEFAULT_NEGOTIATION;
    char name[] = "srv";
    login_.web_server_name = name;
    ASSERT_EQ(orx14_marshal_login_init_into_msgb(&msg_, &login_, l_), QV_TRUE);
    // Type 0x10, four bytes of negotiation flags, then the name as a string: length 3, "srv" and
    // its zero.
    EXPECT_EQ(built(), (bytes{0x10, 0x80, 0x01, 0x00, 0x00, 0x00, 0x03, 's', 'r', 'v', 0x00}));

    // Without a web server name the null string is announced.
    login_.web_server_name = nullptr;
    // The buffer is built into again without a reset by the test, so the builder itself has to
    // start over; otherwise the old message would still be in front.
    ASSERT_EQ(orx14_marshal_login_init_into_msgb(&msg_, &login_, l_), QV_TRUE);
    EXPECT_EQ(built(), (bytes{0x10, 0x80, 0x01, 0x00, 0x00, 0xFF, 0xFF}));
}

TEST_F(Orx14Test, BuildersFailWhenTheMessageDoesNotFit) {
    // 9000 characters exceed the 8192 bytes of the fixture's buffer, so both string messages must
    // fail.
    std::string big(9000, 'n');
    login_.web_server_name = big.data();
    EXPECT_EQ(orx14_marshal_login_init_into_msgb(&msg_, &login_, l_), QV_FALSE);
    EXPECT_EQ(orx14_marshal_context_query_into_msgb(&msg_, big.c_str(), l_), QV_FALSE);
    // A login completion needs 4 header bytes, 1 type byte and 32 key digits, 37 in total, so 20
    // bytes run out in the key.
    std::array<unsigned char, 20> tiny{};
    qv_msg_buf_t small{};
    qv_b_set_buffer(&small, tiny.data(), static_cast<int>(tiny.size()));
    EXPECT_EQ(orx14_marshal_login_comp_into_msgb(&small, &login_, l_), QV_FALSE);
    std::string log = log_text();
    EXPECT_NE(log.find("failed appending the web_server_name string"), std::string::npos);
    EXPECT_NE(log.find("failed appending the virtual host string"), std::string::npos);
    EXPECT_NE(log.find("failed appending the COMPUTED MD5 bytes"), std::string::npos);
}

TEST_F(Orx14Test, ComputedKeyMessagesAndSecretStaysOutOfTheLog) {
    // 33 bytes are the 32 seed characters and the terminator.
    memcpy(login_.entropy, "0123456789abcdefghijklmnopqrstuv", 33);
    login_.secret_key = "TopSecret-42";
    orx14_compute_md5(&login_, l_);
    char want[33];
    // Digesting the joined text in one go fixes the order: seed first, then the secret key.
    qv_md5("0123456789abcdefghijklmnopqrstuvTopSecret-42", nullptr, want);
    EXPECT_STREQ(login_.computed_key, want);

    using builder = int (*)(qv_msg_buf_t *, qv_login_service_t *, qv_logger_t *);
    // Login completion and shutdown have the same body and differ in the type byte, so one loop
    // covers both.
    const std::pair<builder, int> builders[] = {{orx14_marshal_login_comp_into_msgb, 0x12},
                                                {orx14_marshal_shutdown_into_msgb, 0x19}};
    for (auto [build, type] : builders) {
        ASSERT_EQ(build(&msg_, &login_, l_), QV_TRUE);
        bytes expect{static_cast<unsigned char>(type)};
        // The key goes out as 32 bare digits, with no length in front and no zero behind.
        expect.insert(expect.end(), want, want + 32);
        EXPECT_EQ(built(), expect);
    }
    std::string log = log_text();
    EXPECT_NE(log.find("0123456789abcdefghijklmnopqrstuv"), std::string::npos);  // the seed
    EXPECT_EQ(log.find("TopSecret"), std::string::npos);
    // The computed key must stay out of the log as well, even at trace level, where the seed does
    // appear.
    EXPECT_EQ(log.find(want), std::string::npos);
}

TEST_F(Orx14Test, KeyOfSeedAbcWithoutSecretIsTheRfcDigest) {
    // A seed shorter than 32 characters shows that the digest stops at the terminator, and that a
    // null secret adds nothing to it.
    strcpy(login_.entropy, "abc");
    login_.secret_key = nullptr;
    orx14_compute_md5(&login_, l_);
    EXPECT_STREQ(login_.computed_key, "900150983CD24FB0D6963F7D28E17F72");
}

TEST_F(Orx14Test, SeedIsThirtyTwoBytes) {
    std::string seed = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    // The seed travels as 32 raw bytes without a length prefix.
    received(payload().raw(seed));
    ASSERT_EQ(orx14_unmarshal_login_seed(&msg_, &login_, l_), QV_TRUE);
    EXPECT_EQ(std::string(login_.entropy), seed);

    // With one byte missing, the storage still has a 0xEE at that place, so the parser has to go
    // by the message length to notice.
    received(payload().raw(seed.substr(0, 31)));
    EXPECT_EQ(orx14_unmarshal_login_seed(&msg_, &login_, l_), QV_FALSE);
    EXPECT_NE(log_text().find("can't get seed"), std::string::npos);
}

TEST_F(Orx14Test, LoginAcceptanceKeepsTheEngineName) {
    received(payload().u32(0x80010000).str("engine/1"));
    ASSERT_EQ(orx14_unmarshal_log_ok(&msg_, &login_, l_), QV_TRUE);
    EXPECT_STREQ(login_.servlet_engine_name, "engine/1");
    received(payload().u32(0xFFFFFFFF).str("engine/2"));  // all-ones flags are still flags
    ASSERT_EQ(orx14_unmarshal_log_ok(&msg_, &login_, l_), QV_TRUE);
    EXPECT_STREQ(login_.servlet_engine_name, "engine/2");

    // In order: two of the four flag bytes, flags without a name, a null name, and a name
    // announced with 10 bytes of which 3 arrive.
    struct {
        payload p;
        const char *error;
    } bad[] = {
        {payload().u16(1), "can't get negociated data"},
        {payload().u32(0), "can't get servlet engine name"},
        {payload().u32(0).str(nullptr), "can't get servlet engine name"},
        {payload().u32(0).u16(10).raw("abc"), "can't get servlet engine name"},
    };
    for (auto &c : bad) {
        received(c.p);
        EXPECT_EQ(orx14_unmarshal_log_ok(&msg_, &login_, l_), QV_FALSE) << c.error;
        EXPECT_NE(log_text().find(c.error), std::string::npos) << c.error;
    }
    // The failed messages above leave the name from the last good one in place.
    EXPECT_STREQ(login_.servlet_engine_name, "engine/2");
}

TEST_F(Orx14Test, RefusalsLogTheirCodeInEightHexDigits) {
    received(payload().u32(1));
    // QV_TRUE says that the refusal was read, not that the logon worked. The parser fails when the
    // four code bytes are incomplete, as in the last case.
    EXPECT_EQ(orx14_unmarshal_log_nok(&msg_, l_), QV_TRUE);
    EXPECT_NE(log_text().find("Can't Log with servlet engine - code 00000001"), std::string::npos);
    // A code with its top bit set checks that it is printed as unsigned, in lower-case digits.
    received(payload().u32(0xBEEF0005));
    EXPECT_EQ(orx14_unmarshal_shutdown_nok(&msg_, l_), QV_TRUE);
    EXPECT_NE(log_text().find("Can't shutdown servlet engine - code beef0005"), std::string::npos);
    received(payload().u16(5));
    EXPECT_EQ(orx14_unmarshal_log_nok(&msg_, l_), QV_FALSE);
    EXPECT_NE(log_text().find("can't get failure code"), std::string::npos);
}

TEST_F(Orx14Test, ContextQueryAndUnknownPacket) {
    ASSERT_EQ(orx14_marshal_context_query_into_msgb(&msg_, "vh", l_), QV_TRUE);
    EXPECT_EQ(built(), (bytes{0x15, 0x00, 0x02, 'v', 'h', 0x00}));
    ASSERT_EQ(orx14_marshal_context_query_into_msgb(&msg_, nullptr, l_), QV_TRUE);
    EXPECT_EQ(built(), (bytes{0x15, 0xFF, 0xFF}));

    // Three bytes of a 16-byte buffer are in use. The reply carries that length and those bytes as
    // they are, without a string terminator and without the rest of the buffer.
    std::array<unsigned char, 16> other_store{0x42, 0x01, 0x02};
    qv_msg_buf_t unk{};
    qv_b_set_buffer(&unk, other_store.data(), static_cast<int>(other_store.size()));
    unk.length = 3;
    ASSERT_EQ(orx14_marshal_unknown_packet_into_msgb(&msg_, &unk, l_), QV_TRUE);
    EXPECT_EQ(built(), (bytes{0x1E, 0x00, 0x03, 0x42, 0x01, 0x02}));
}

// Adds an empty context table without a virtual host to the message fixture. It is freed before
// the base closes the log.
class Orx14ContextTest : public Orx14Test {
  protected:
    void SetUp() override {
        Orx14Test::SetUp();
        ASSERT_EQ(context_alloc(&c_, nullptr), QV_TRUE);
    }
    void TearDown() override {
        context_free(&c_);
        Orx14Test::TearDown();
    }
    // Flattens the table to one text per context, the name followed by its URIs: "app /a /b". A
    // context without URIs is just its name, so order and content can be compared in one step.
    std::vector<std::string> layout() const {
        std::vector<std::string> out;
        for (int i = 0; i < c_->size; i++) {
            std::string line = c_->contexts[i]->context_name;
            for (int u = 0; u < c_->contexts[i]->size; u++) {
                line.push_back(' ');
                line.append(c_->contexts[i]->uris[u]);
            }
            out.push_back(line);
        }
        return out;
    }
    qv_context_t *c_ = nullptr;
};

TEST_F(Orx14ContextTest, ContextInformationFillsTheListInOrder) {
    // The list is the virtual host, then for each context its name, its URIs and an empty string.
    // An empty string where a context name is due ends the whole list, hence the two in a row
    // after "other".
    received(payload()
                 .str(nullptr)
                 .str("app")
                 .str("/a")
                 .str("/b")
                 .str("/a")  // repeated: stored once
                 .str("")
                 .str("other")
                 .str("")
                 .str(""));
    ASSERT_EQ(orx14_unmarshal_context_info(&msg_, c_, l_), QV_TRUE);
    EXPECT_EQ(layout(), (std::vector<std::string>{"app /a /b", "other"}));
    EXPECT_EQ(c_->virtual_host, nullptr);
    std::string log = log_text();
    EXPECT_NE(log.find("Got URI (/a) for virtualhost (null) and context app"), std::string::npos);
    EXPECT_NE(log.find("No more URI for context other"), std::string::npos);
}

TEST_F(Orx14ContextTest, ContextInformationTakesTheAnnouncedVirtualHost) {
    // Sets another name beforehand, to show that the one in the message replaces it.
    ASSERT_EQ(context_set_virtual(c_, "asked.example"), QV_TRUE);
    received(payload().str("given.example").str("app").str("/x").str("").str(""));
    ASSERT_EQ(orx14_unmarshal_context_info(&msg_, c_, l_), QV_TRUE);
    EXPECT_STREQ(c_->virtual_host, "given.example");
}

TEST_F(Orx14ContextTest, TruncatedContextInformationFailsAtEveryCut) {
    // The strings take 5, 6, 5, 3, 4, 3 and 3 bytes, 29 in all. They start at offsets 0, 5, 11,
    // 16, 19, 23 and 26, from which the table below is made; offset 16 has no entry because it too
    // ends in a URI error.
    payload whole = payload().str("vh").str("app").str("/a").str("").str("b").str("").str("");
    struct {
        size_t min_cut;
        const char *error;
    } by_cut[] = {
        {0, "can't get virtual hostname"}, {5, "can't get context"}, {11, "can't get URI"},
        {19, "can't get context"},         {23, "can't get URI"},    {26, "can't get context"}};
    for (size_t cut = 0; cut < whole.b.size(); cut++) {
        // Empties the table between cuts, so contexts read before the previous cut do not carry
        // over. The struct itself stays allocated for TearDown.
        context_close(c_);
        context_open(c_, nullptr);
        payload part;
        part.b.assign(whole.b.begin(), whole.b.begin() + static_cast<long>(cut));
        received(part);
        EXPECT_EQ(orx14_unmarshal_context_info(&msg_, c_, l_), QV_FALSE) << "cut " << cut;
        const char *error = nullptr;
        for (auto &e : by_cut) {
            // The last entry whose min_cut is not above the cut wins, so the table must stay in
            // ascending order. Cut 17 passes 0, 5 and 11 and ends with the URI error.
            if (cut >= e.min_cut)
                error = e.error;
        }
        std::string log = log_text();
        // The log grows over the whole loop, so the last error line is the one that belongs to
        // this cut.
        size_t at = log.rfind("[error]");
        ASSERT_NE(at, std::string::npos) << "cut " << cut;
        std::string last = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(last.find(error), std::string::npos) << "cut " << cut << ": " << last;
    }
    received(whole);
    EXPECT_EQ(orx14_unmarshal_context_info(&msg_, c_, l_), QV_TRUE);
}

TEST_F(Orx14ContextTest, ContextStateMessage) {
    ASSERT_EQ(context_set_virtual(c_, "vh"), QV_TRUE);
    context_add_base(c_, "a");
    context_add_base(c_, "bc");
    ASSERT_EQ(orx14_marshal_context_state_into_msgb(&msg_, c_, nullptr, l_), QV_TRUE);
    // Type 0x1C, the virtual host, the context names and an empty string that ends the list. URIs
    // are not part of this message.
    EXPECT_EQ(built(), (bytes{0x1C, 0, 2, 'v', 'h', 0, 0, 1, 'a', 0, 0, 2, 'b', 'c', 0, 0, 0, 0}));
    // A null name asks for the whole table, a given name for that context alone; a name the table
    // lacks makes the builder fail.
    ASSERT_EQ(orx14_marshal_context_state_into_msgb(&msg_, c_, "bc", l_), QV_TRUE);
    EXPECT_EQ(built(), (bytes{0x1C, 0, 2, 'v', 'h', 0, 0, 2, 'b', 'c', 0, 0, 0, 0}));
    EXPECT_EQ(orx14_marshal_context_state_into_msgb(&msg_, c_, "zz", l_), QV_FALSE);
    EXPECT_NE(log_text().find("unknown context zz"), std::string::npos);
}

TEST_F(Orx14ContextTest, ContextStateReplyAndUpdateCommand) {
    ASSERT_EQ(context_set_virtual(c_, "vh"), QV_TRUE);
    context_add_base(c_, "a");
    context_add_base(c_, "b");
    for (auto parse : {orx14_unmarshal_context_state_reply, orx14_unmarshal_context_update_cmd}) {
        // Cleared for each parser, or the second one could pass on the values left by the first.
        c_->contexts[0]->status = c_->contexts[1]->status = 0;
        // The message names "b" before "a", the reverse of the table, so a status has to be
        // matched by name and not by position.
        received(payload().str("vh").str("b").u16(7).str("a").u16(1).str(""));
        ASSERT_EQ(parse(&msg_, c_, l_), QV_TRUE);
        EXPECT_EQ(c_->contexts[0]->status, 1);
        EXPECT_EQ(c_->contexts[1]->status, 7);
    }
    // Unlike the context information, a state message must name the virtual host already in the
    // table; a different or null one is an error. The other cases are an unknown context, a state
    // of one byte instead of two, and a missing end of list.
    struct {
        payload p;
        const char *error;
    } bad[] = {
        {payload().u8(0), "can't get virtual hostname"},
        {payload().str("other"), "incorrect virtual other instead of vh"},
        {payload().str(nullptr), "incorrect virtual (null) instead of vh"},
        {payload().str("vh").str("zz").u16(1).str(""), "unknow context zz for virtual vh"},
        {payload().str("vh").str("a").u8(1), "can't get state of context a"},
        {payload().str("vh").str("a").u16(2), "can't get context"},
    };
    for (auto &c : bad) {
        received(c.p);
        EXPECT_EQ(orx14_unmarshal_context_state_reply(&msg_, c_, l_), QV_FALSE) << c.error;
        EXPECT_NE(log_text().find(c.error), std::string::npos) << c.error;
    }
}

}  // namespace
