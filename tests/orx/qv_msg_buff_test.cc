// Message buffer: framing, encodings, bounds of every append and read, copy and dump.
#include "orx/qv_msg_buff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/qv_log.h"
#include "core/qv_pool.h"
#include "tests/support/file_log.h"

namespace {

using bytes = std::vector<unsigned char>;

// A record over a caller-owned array, as the protocol engine uses it for probes.
template <size_t N>
struct fixed_buf {
    // Zeroed at construction; AppendThatDoesNotFitWritesNothing depends on that when it looks for
    // stray bytes behind the old length.
    std::array<unsigned char, N> store{};
    qv_msg_buf_t msg{};
    // The record keeps a pointer into this object's own array, so a fixed_buf must not be copied
    // or moved: the copy's record would still point at the first object's bytes.
    fixed_buf() { EXPECT_EQ(0, qv_b_set_buffer(&msg, store.data(), static_cast<int>(N))); }
    // Counts from index 0, so the result holds the four header bytes too. They are meaningful
    // after qv_b_end or qv_b_copy has filled them.
    bytes written() const { return bytes(store.begin(), store.begin() + msg.length); }
};

// Turns a built packet into what the receive path leaves: the payload from index 0.
template <size_t N>
void as_received(fixed_buf<N> &b, const bytes &payload) {
    b.store.fill(0xEE);  // stale bytes behind the payload must never be read
    std::copy(payload.begin(), payload.end(), b.store.begin());
    // The positions are set by hand because a received payload has no header in front: reading
    // starts at 0, whereas qv_b_reset puts both positions at 4. The payload must fit in N, since
    // the copy above does not check.
    b.msg.length = static_cast<int32_t>(payload.size());
    b.msg.read_pos = 0;
}

TEST(MsgBuff, BuiltPacketCarriesMagicAndPayloadLength) {
    struct {
        int magic;
        bytes header;
    } cases[] = {
        {ORX13_MAGIC_OUT, {0x12, 0x34}},
        {ORX13_MAGIC_IN, {'A', 'B'}},
        {ORX14_MAGIC, {0x12, 0x35}},
    };
    for (const auto &c : cases) {
        fixed_buf<16> b;
        // Reset reserves indexes 0 to 3 for the header, which is why an empty packet already has
        // length 4 and the first append lands at index 4.
        qv_b_reset(&b.msg);
        EXPECT_EQ(4, b.msg.length);
        EXPECT_EQ(4, b.msg.read_pos);
        ASSERT_EQ(0, qv_b_append_byte(&b.msg, 2));
        // Must follow the last append, because the length field is derived from the record's
        // length. Here that is 5, and 5 - 4 header bytes gives the 00 01 expected below.
        qv_b_end(&b.msg, c.magic);
        bytes want = c.header;
        want.insert(want.end(), {0x00, 0x01, 0x02});
        EXPECT_EQ(want, b.written()) << std::hex << c.magic;
    }
}

TEST(MsgBuff, ValueEncodingsAreBigEndianWithTerminatedStrings) {
    struct {
        const char *name;
        // A plain function pointer is enough because the lambdas in the rows capture nothing. Each
        // one passes the append's result on, so the loop can check for 0.
        int (*append)(qv_msg_buf_t *);
        bytes want;
    } cases[] = {
        {"byte", [](qv_msg_buf_t *m) { return qv_b_append_byte(m, 0xAB); }, {0xAB}},
        {"int", [](qv_msg_buf_t *m) { return qv_b_append_int(m, 0x1234); }, {0x12, 0x34}},
        {"long",
         [](qv_msg_buf_t *m) { return qv_b_append_long(m, 0x89ABCDEFu); },
         {0x89, 0xAB, 0xCD, 0xEF}},
        {"string",
         [](qv_msg_buf_t *m) { return qv_b_append_string(m, "abc"); },
         {0x00, 0x03, 'a', 'b', 'c', 0x00}},
        {"empty string",
         [](qv_msg_buf_t *m) { return qv_b_append_string(m, ""); },
         {0x00, 0x00, 0x00}},
        {"null string",
         [](qv_msg_buf_t *m) { return qv_b_append_string(m, nullptr); },
         {0xFF, 0xFF}},
        {"bytes",
         [](qv_msg_buf_t *m) {
             // The zero at the front shows that the count decides how much is copied, not a
             // terminator, and that raw bytes get no length in front.
             const unsigned char raw[] = {0, 1, 0xFF};
             return qv_b_append_bytes(m, raw, 3);
         },
         {0x00, 0x01, 0xFF}},
        {"no bytes", [](qv_msg_buf_t *m) { return qv_b_append_bytes(m, nullptr, 0); }, {}},
    };
    for (const auto &c : cases) {
        fixed_buf<32> b;
        qv_b_reset(&b.msg);
        ASSERT_EQ(0, c.append(&b.msg)) << c.name;
        // Skips the reserved header. The rows then show how the two special strings differ: an
        // empty one is length 0 plus its terminator, three bytes, while a null one is the marker
        // FF FF with no terminator.
        bytes got(b.store.begin() + 4, b.store.begin() + b.msg.length);
        EXPECT_EQ(c.want, got) << c.name;
    }
}

// Every append either writes all its bytes or nothing; a missing-string marker that does
// not fit is reported too, since the packet would silently lose a field.
TEST(MsgBuff, AppendThatDoesNotFitWritesNothing) {
    struct {
        const char *name;
        // Room left in the array. The rows sit on both sides of each limit: "abc" needs 2 length
        // bytes, 3 characters and a terminator, so 6 bytes are enough and 5 are not.
        int free_bytes;
        int (*append)(qv_msg_buf_t *);
        int want;
    } cases[] = {
        {"byte in 1", 1, [](qv_msg_buf_t *m) { return qv_b_append_byte(m, 7); }, 0},
        {"int in 1", 1, [](qv_msg_buf_t *m) { return qv_b_append_int(m, 7); }, -1},
        {"int in 2", 2, [](qv_msg_buf_t *m) { return qv_b_append_int(m, 7); }, 0},
        {"long in 3", 3, [](qv_msg_buf_t *m) { return qv_b_append_long(m, 7); }, -1},
        {"long in 4", 4, [](qv_msg_buf_t *m) { return qv_b_append_long(m, 7); }, 0},
        {"abc in 5", 5, [](qv_msg_buf_t *m) { return qv_b_append_string(m, "abc"); }, -1},
        {"abc in 6", 6, [](qv_msg_buf_t *m) { return qv_b_append_string(m, "abc"); }, 0},
        {"null in 1", 1, [](qv_msg_buf_t *m) { return qv_b_append_string(m, nullptr); }, -1},
        {"null in 2", 2, [](qv_msg_buf_t *m) { return qv_b_append_string(m, nullptr); }, 0},
        {"3 bytes in 2", 2,
         [](qv_msg_buf_t *m) {
             const unsigned char raw[] = {1, 2, 3};
             return qv_b_append_bytes(m, raw, 3);
         },
         -1},
        {"0 bytes in 0", 0, [](qv_msg_buf_t *m) { return qv_b_append_bytes(m, nullptr, 0); }, 0},
    };
    for (const auto &c : cases) {
        fixed_buf<16> b;
        qv_b_reset(&b.msg);
        // Pretends that the packet is already nearly full without writing anything. For "abc in 5"
        // the length becomes 11, so indexes 11 to 15 are free and must still be zero after the
        // refusal.
        b.msg.length = 16 - c.free_bytes;
        int32_t before = b.msg.length;
        EXPECT_EQ(c.want, c.append(&b.msg)) << c.name;
        if (c.want < 0) {
            EXPECT_EQ(before, b.msg.length) << c.name;
            for (size_t i = static_cast<size_t>(before); i < 16; i++) {
                EXPECT_EQ(0, b.store[i]) << c.name << " wrote at " << i;
            }
        }
    }
}

TEST(MsgBuff, StringLengthIsBoundedBelowTheNullMarker) {
    // Large enough that the refusal further down cannot come from the capacity: a string of 65535
    // characters would need 4 + 2 + 65535 + 1 = 65542 bytes.
    std::vector<unsigned char> store(70000);
    qv_msg_buf_t msg{};
    ASSERT_EQ(0, qv_b_set_buffer(&msg, store.data(), static_cast<int>(store.size())));
    qv_b_reset(&msg);
    std::string longest(QV_MSG_MAX_STRING_LEN, 'x');
    ASSERT_EQ(0, qv_b_append_string(&msg, longest.c_str()));
    // The length field starts right behind the header, at index 4. FF FE is 65534, the highest
    // length that stays distinct from the null marker.
    EXPECT_EQ(0xFF, store[4]);
    EXPECT_EQ(0xFE, store[5]);
    qv_b_reset(&msg);
    // 65535 bytes would encode as 0xFFFF, which reads back as a missing string.
    std::string too_long(QV_MSG_MAX_STRING_LEN + 1, 'x');
    EXPECT_EQ(-1, qv_b_append_string(&msg, too_long.c_str()));
    // Still at the position that the reset left, so not even the length field of the refused
    // string was kept.
    EXPECT_EQ(4, msg.length);
}

TEST(MsgBuff, ReceivedPayloadReadsBackEveryKind) {
    fixed_buf<64> out;
    qv_b_reset(&out.msg);
    const unsigned char raw[] = {9, 8, 7};
    ASSERT_EQ(0, qv_b_append_byte(&out.msg, 4));
    // This value and the next have their top bit set, so a reader that widened a signed byte or
    // short would return something else.
    ASSERT_EQ(0, qv_b_append_int(&out.msg, 0xBEEF));
    ASSERT_EQ(0, qv_b_append_long(&out.msg, 0xDEADBEEFu));
    ASSERT_EQ(0, qv_b_append_string(&out.msg, "Content-Type"));
    ASSERT_EQ(0, qv_b_append_string(&out.msg, nullptr));
    ASSERT_EQ(0, qv_b_append_string(&out.msg, ""));
    ASSERT_EQ(0, qv_b_append_bytes(&out.msg, raw, 3));
    qv_b_end(&out.msg, ORX13_MAGIC_IN);
    // Reads the length field back from the header. The payload is 1 + 2 + 4 + 15 + 2 + 3 + 3 = 30
    // bytes, where 15 is "Content-Type" with its length and terminator.
    ASSERT_EQ(out.msg.length - 4, qv_b_pget_int(&out.msg, 2));

    fixed_buf<64> in;
    // Drops the four header bytes, since on the receiving side the payload starts at index 0.
    as_received(in, bytes(out.store.begin() + 4, out.store.begin() + out.msg.length));
    EXPECT_EQ(4, qv_b_get_byte(&in.msg));
    EXPECT_EQ(0xBEEF, qv_b_get_int(&in.msg));
    EXPECT_EQ(0xDEADBEEFu, qv_b_get_long(&in.msg));
    EXPECT_STREQ("Content-Type", qv_b_get_string(&in.msg));
    EXPECT_EQ(nullptr, qv_b_get_string(&in.msg));
    // Kept in a pointer so that null can be ruled out before the text is compared: an empty string
    // and a missing one must stay distinguishable after the round trip.
    const char *empty = qv_b_get_string(&in.msg);
    ASSERT_NE(nullptr, empty);
    EXPECT_STREQ("", empty);
    unsigned char got[3] = {};
    EXPECT_EQ(3, qv_b_get_bytes(&in.msg, got, 3));
    EXPECT_EQ(0, memcmp(raw, got, 3));
    EXPECT_EQ(in.msg.length, in.msg.read_pos);
    // Nothing left: every reader reports all ones and stays put.
    EXPECT_EQ(0xFF, qv_b_get_byte(&in.msg));
    // All ones is also a value that could really have been sent, so the result alone does not
    // prove a failure. The unchanged read position checked below does.
    EXPECT_EQ(0xFFFF, qv_b_get_int(&in.msg));
    EXPECT_EQ(0xFFFFFFFFu, qv_b_get_long(&in.msg));
    EXPECT_EQ(in.msg.length, in.msg.read_pos);
}

// Reads stop at the received length: the rest of the array holds an earlier packet's bytes.
TEST(MsgBuff, ShortOrMalformedReadsFailWithoutPassingTheLength) {
    struct {
        const char *name;
        bytes payload;
        bool (*read)(qv_msg_buf_t *);  // true when the read failed as expected
        // A failed read of a fixed size leaves the position alone. A string is read in two steps,
        // so once its length has been taken the position stays behind it, at 2, even when the text
        // is then refused; with the length itself cut short it stays at 0.
        int32_t pos_after;
    } cases[] = {
        {"int with one byte", {0x12}, [](qv_msg_buf_t *m) { return qv_b_get_int(m) == 0xFFFF; }, 0},
        {"long with three",
         {1, 2, 3},
         [](qv_msg_buf_t *m) { return qv_b_get_long(m) == 0xFFFFFFFFu; },
         0},
        {"byte with none", {}, [](qv_msg_buf_t *m) { return qv_b_get_byte(m) == 0xFF; }, 0},
        {"null string",
         {0xFF, 0xFF, 'x'},
         [](qv_msg_buf_t *m) { return qv_b_get_string(m) == nullptr; },
         2},
        {"string past length",
         {0x00, 0x05, 'a', 'b'},
         [](qv_msg_buf_t *m) { return qv_b_get_string(m) == nullptr; },
         2},
        {"string without terminator",
         {0x00, 0x02, 'a', 'b', 'c'},
         [](qv_msg_buf_t *m) { return qv_b_get_string(m) == nullptr; },
         2},
        {"string length cut",
         {0x00},
         [](qv_msg_buf_t *m) { return qv_b_get_string(m) == nullptr; },
         0},
        {"bytes past length",
         {1, 2},
         [](qv_msg_buf_t *m) {
             // The target has room for 8 bytes, so asking for 3 fails because the payload holds
             // just 2.
             unsigned char d[8];
             return qv_b_get_bytes(m, d, 3) == -1;
         },
         0},
        {"negative byte count",
         {1, 2},
         [](qv_msg_buf_t *m) {
             // A negative count must be refused before it is used as a size, where it would turn
             // into a huge unsigned number.
             unsigned char d[8];
             return qv_b_get_bytes(m, d, -1) == -1;
         },
         0},
    };
    for (const auto &c : cases) {
        fixed_buf<32> b;
        // The array is longer than each payload and filled with stale bytes, so a check against
        // the capacity instead of the received length would let these reads succeed. "string past
        // length" claims 5 characters where 2 are present.
        as_received(b, c.payload);
        EXPECT_TRUE(c.read(&b.msg)) << c.name;
        EXPECT_EQ(c.pos_after, b.msg.read_pos) << c.name;
    }
}

TEST(MsgBuff, PeeksReadAbsoluteIndexesWithoutMoving) {
    fixed_buf<16> b;
    as_received(b, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    // A position other than 0 tells absolute from relative indexing: a peek counted from the read
    // position would return 0x02 for index 0.
    b.msg.read_pos = 1;
    EXPECT_EQ(0x01, qv_b_pget_byte(&b.msg, 0));
    EXPECT_EQ(0x0203, qv_b_pget_int(&b.msg, 1));
    // Covers indexes 2 to 5, the last four of the six bytes, so the peek ends exactly at the
    // received length.
    EXPECT_EQ(0x03040506u, qv_b_pget_long(&b.msg, 2));
    EXPECT_EQ(1, b.msg.read_pos);
}

TEST(MsgBuff, CopyTakesHeaderAndPayloadOrNothing) {
    fixed_buf<16> src;
    qv_b_reset(&src.msg);
    ASSERT_EQ(0, qv_b_append_string(&src.msg, "hello"));
    qv_b_end(&src.msg, ORX13_MAGIC_OUT);
    // "hello" takes 2 + 5 + 1 = 8 payload bytes, and the header brings it to 12. The targets below
    // are therefore one byte too small and an exact fit.
    ASSERT_EQ(12, src.msg.length);

    fixed_buf<11> small;
    // A pattern that does not occur in the source packet, so even a partial copy before the
    // refusal would show.
    small.store.fill(0x5A);
    EXPECT_EQ(-2, qv_b_copy(&src.msg, &small.msg));
    EXPECT_EQ(0, small.msg.length);
    for (auto c : small.store) {
        EXPECT_EQ(0x5A, c);
    }

    fixed_buf<12> exact;
    // Copying sets the target's length but leaves its read position, so a caller that wants to
    // read the copy has to set the position itself.
    exact.msg.read_pos = 3;
    EXPECT_EQ(12, qv_b_copy(&src.msg, &exact.msg));
    EXPECT_EQ(src.written(), exact.written());
    EXPECT_EQ(3, exact.msg.read_pos);

    // A missing record gives -1, distinct from the -2 for a target that is too small.
    EXPECT_EQ(-1, qv_b_copy(nullptr, &exact.msg));
    EXPECT_EQ(-1, qv_b_copy(&src.msg, nullptr));
}

TEST(MsgBuff, ResetZeroesTheWholeArray) {
    fixed_buf<32> b;
    // Written behind the record's back. The first reset after qv_b_set_buffer must still clear the
    // full array, because a caller may hand over memory with old contents.
    b.store.fill(0x77);
    b.msg.read_pos = 9;
    qv_b_reset(&b.msg);
    for (auto c : b.store) {
        EXPECT_EQ(0, c);
    }
    // A record without bytes still gets its positions.
    qv_msg_buf_t bare{};
    qv_b_reset(&bare);
    EXPECT_EQ(4, bare.length);
    EXPECT_EQ(4, bare.read_pos);
    // The record has no bytes and capacity 0, so the append is refused although the length already
    // says 4.
    EXPECT_EQ(-1, qv_b_append_byte(&bare, 1));
    qv_b_end(&bare, ORX13_MAGIC_OUT);  // no bytes to write the header into: no crash
}

// A reset zeroes only what earlier packets used; whatever they were (built, received
// without a reset in between, copied in), the array must be all zero again afterwards.
TEST(MsgBuff, ResetLeavesNoByteOfAnyEarlierPacket) {
    enum kind { built, received, copied };
    struct step {
        kind k;
        int n;  // payload bytes
    };
    // Most rows put a short packet after a long one. With received 250 then 2 there is no reset in
    // between, so a reset that went by the last length would leave old bytes from index 2 on.
    const std::vector<std::vector<step>> cases = {
        {{built, 200}, {built, 3}},
        {{received, 250}, {received, 2}},
        {{built, 100}, {received, 240}, {received, 1}},
        {{copied, 220}, {copied, 5}},
        {{received, 0}},
    };
    for (size_t c = 0; c < cases.size(); c++) {
        fixed_buf<256> b;
        qv_b_reset(&b.msg);
        for (const step &st : cases[c]) {
            switch (st.k) {
                case built: {
                    qv_b_reset(&b.msg);
                    // The temporary vector lives until the end of the full expression, long enough
                    // for the append to copy from it.
                    ASSERT_EQ(0, qv_b_append_bytes(
                                     &b.msg, bytes(static_cast<size_t>(st.n), 0xAB).data(), st.n));
                    qv_b_end(&b.msg, ORX13_MAGIC_OUT);
                    break;
                }
                case received:
                    // As the receive path does: payload straight into the array.
                    memset(b.store.data(), 0xCD, static_cast<size_t>(st.n));
                    // The record cannot see bytes written straight into its array. This call tells
                    // it how many arrived, which the next reset needs in order to clear them.
                    qv_b_set_received(&b.msg, st.n);
                    break;
                case copied: {
                    fixed_buf<256> src;
                    qv_b_reset(&src.msg);
                    ASSERT_EQ(
                        0, qv_b_append_bytes(&src.msg,
                                             bytes(static_cast<size_t>(st.n), 0xEF).data(), st.n));
                    // The result counts the header as well, so 220 payload bytes give 224.
                    ASSERT_EQ(st.n + 4, qv_b_copy(&src.msg, &b.msg));
                    break;
                }
            }
        }
        qv_b_reset(&b.msg);
        for (size_t i = 0; i < b.store.size(); i++) {
            // Stops at the first leftover byte instead of reporting up to 256 failures.
            ASSERT_EQ(0, b.store[i]) << "case " << c << " byte " << i;
        }
        EXPECT_EQ(4, b.msg.length);
        EXPECT_EQ(4, b.msg.read_pos);
    }
}

TEST(MsgBuff, SetBufferKeepsReadPositionAndRejectsNoRecord) {
    unsigned char store[8];
    qv_msg_buf_t msg{};
    // Nonzero values, so the test can tell that the length is cleared while the read position is
    // kept.
    msg.read_pos = 5;
    msg.length = 6;
    EXPECT_EQ(0, qv_b_set_buffer(&msg, store, 8));
    EXPECT_EQ(store, msg.data);
    EXPECT_EQ(8, msg.capacity);
    EXPECT_EQ(0, msg.length);
    EXPECT_EQ(5, msg.read_pos);
    EXPECT_EQ(-1, qv_b_set_buffer(nullptr, store, 8));
}

TEST(MsgBuff, NewRecordAndBytesComeFromThePool) {
    char block[256];
    qv_pool_t pool;
    qv_open_pool(&pool, block, sizeof(block));
    qv_msg_buf_t *msg = qv_b_new(&pool);
    ASSERT_NE(nullptr, msg);
    EXPECT_EQ(&pool, msg->pool);
    EXPECT_EQ(nullptr, msg->data);
    EXPECT_EQ(0, msg->length);
    EXPECT_EQ(0, msg->capacity);
    EXPECT_EQ(0, msg->read_pos);
    // The record comes without bytes of its own, so this call has to come before the first append.
    ASSERT_EQ(0, qv_b_set_buffer_size(msg, 8192));  // larger than the block: overflow
    EXPECT_EQ(8192, msg->capacity);
    qv_b_reset(msg);
    EXPECT_EQ(0, qv_b_append_string(msg, "x"));
    EXPECT_EQ(nullptr, qv_b_new(nullptr));
    // Comes last because the record and its bytes belong to the pool and must not be used once it
    // is closed.
    qv_close_pool(&pool);
}

using tarnel::testlog::captured_log;

TEST(MsgBuff, DumpShowsSixteenBytesPerLineInHexAndText) {
    captured_log log(QV_LOG_DEBUG_LEVEL);
    fixed_buf<64> b;
    qv_b_reset(&b.msg);
    ASSERT_EQ(0, qv_b_append_string(&b.msg, "GET /a~b"));
    ASSERT_EQ(0, qv_b_append_bytes(&b.msg, reinterpret_cast<const unsigned char *>(" \x7f!"), 3));
    qv_b_end(&b.msg, ORX13_MAGIC_OUT);
    // Printed as pos=2 in the heading, yet the dump still begins at index 0 and so includes the
    // header.
    b.msg.read_pos = 2;
    qv_dump_buff(log.l, QV_LOG_DEBUG, "sending to orx13", &b.msg);
    auto lines = log.messages();
    // One heading and two rows for 18 bytes. The second row is filled up to sixteen columns with
    // the zeroed bytes behind the length. In the text column the space and 0x7F appear as dots,
    // while '~' is printed.
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("sending to orx13 pos=2 len=18 max=64", lines[0]);
    EXPECT_EQ("0000    12 34 00 0E 00 08 47 45 54 20 2F 61 7E 62 00 20  - .4....GET./a~b..",
              lines[1]);
    EXPECT_EQ("0010    7F 21 00 00 00 00 00 00 00 00 00 00 00 00 00 00  - .!..............",
              lines[2]);
}

TEST(MsgBuff, DumpIsCutToOneKilobyteBelowTraceLevel) {
    std::vector<unsigned char> store(2000, 'z');
    qv_msg_buf_t msg{};
    ASSERT_EQ(0, qv_b_set_buffer(&msg, store.data(), 2000));
    // Set by hand, as the array was filled directly. 2000 bytes make 125 full rows; cut to 1024
    // they make 64.
    msg.length = 2000;
    struct {
        // The logger's own level decides about the cut, while the dump's level decides whether it
        // is printed at all: a logger at info level yields no lines for a debug dump.
        int logger_level;
        int dump_level;
        size_t lines;
    } cases[] = {
        {QV_LOG_DEBUG_LEVEL, QV_LOG_DEBUG_LEVEL, 1 + 64},
        {QV_LOG_TRACE_LEVEL, QV_LOG_DEBUG_LEVEL, 1 + 125},
        {QV_LOG_INFO_LEVEL, QV_LOG_DEBUG_LEVEL, 0},
    };
    for (const auto &c : cases) {
        captured_log log(c.logger_level);
        qv_dump_buff(log.l, __FILE__, __LINE__, __func__, c.dump_level, "received from orx13",
                     &msg);
        auto lines = log.messages();
        ASSERT_EQ(c.lines, lines.size()) << c.logger_level;
        if (!lines.empty()) {
            // The last row's offset shows where the dump ended: row 64 starts at 63 * 16 = 1008,
            // hex 3f0, and row 125 at 124 * 16 = 1984, hex 7c0.
            EXPECT_EQ(0u, lines.back().find(c.lines == 65 ? "03f0    " : "07c0    "));
        }
    }
    qv_dump_buff(nullptr, QV_LOG_DEBUG, "nothing", &msg);  // no logger: nothing happens
}

}  // namespace
