// MD5 as described in RFC 1321: 64-byte blocks, four rounds of sixteen steps each,
// little-endian words, the message padded with 0x80, zeros and the 64-bit bit length.
#include "orx14/qv_md5.h"

#include <cstring>

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Per-round rotation amounts, four per round.
constexpr unsigned S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// S holds amounts from 4 to 23, so both shifts stay between 1 and 31; an n of 0 would shift by 32,
// which is undefined for a 32-bit word. Example: rotl(0x80000001, 4) is 0x10 | 0x8 = 0x18.
constexpr uint32_t rotl(uint32_t x, unsigned n) {
    return (x << n) | (x >> (32 - n));
}

// Byte-order helpers: MD5 words are little-endian whatever the host's order.
void encode(unsigned char *out, const uint32_t *in, size_t words) {
    // The low byte goes first: 0x67452301 becomes 01 23 45 67. The output needs four bytes for
    // each word.
    for (size_t i = 0; i < words; i++) {
        out[4 * i] = static_cast<unsigned char>(in[i]);
        out[4 * i + 1] = static_cast<unsigned char>(in[i] >> 8);
        out[4 * i + 2] = static_cast<unsigned char>(in[i] >> 16);
        out[4 * i + 3] = static_cast<unsigned char>(in[i] >> 24);
    }
}

void decode(uint32_t *out, const unsigned char *in, size_t words) {
    for (size_t i = 0; i < words; i++) {
        // Each byte is widened to uint32_t before shifting; as a plain int, a byte of 0x80 or more
        // shifted by 24 would run into the sign bit.
        out[i] = static_cast<uint32_t>(in[4 * i]) | (static_cast<uint32_t>(in[4 * i + 1]) << 8) |
                 (static_cast<uint32_t>(in[4 * i + 2]) << 16) |
                 (static_cast<uint32_t>(in[4 * i + 3]) << 24);
    }
}

// Mixes one block into the state. The block may be the context's buffer or the caller's own input
// at any alignment, since decode reads it byte by byte.
void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    decode(x, block, 16);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; i++) {
        unsigned round = i / 16;
        uint32_t f;
        unsigned k;
        // Each round visits all sixteen words once, in its own order. For i = 17 the round is 1
        // and k = (5 * 17 + 1) % 16 = 6.
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // The sums wrap modulo 2^32, as the algorithm needs. The new value is computed before the
        // four variables move along, because it uses their old contents.
        uint32_t next = b + rotl(a + f + x[k] + T[i], S[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

// Needed before the first update, and again before a context is reused, because qv_MD5Final zeroes
// the state too.
void qv_MD5Init(qv_md5_ctx_t *ctx) {
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    memset(ctx->buffer, 0, sizeof(ctx->buffer));
}

void qv_MD5Update(qv_md5_ctx_t *ctx, const unsigned char *input, size_t len) {
    // Bytes already waiting in the buffer: a count of 560 bits is 70 bytes, so index is 6. The low
    // word is enough, as 2^32 bits is a whole number of blocks.
    size_t index = (ctx->count[0] >> 3) & 0x3F;
    uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) +
                    (static_cast<uint64_t>(len) << 3);
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);

    size_t part = 64 - index;
    size_t i = 0;
    // With index 60 and len 70, the first 4 bytes complete the buffered block, bytes 4 to 67 are
    // transformed in place, and the last 2 wait at the start of the buffer.
    if (len >= part) {
        memcpy(&ctx->buffer[index], input, part);
        transform(ctx->state, ctx->buffer);
        for (i = part; i + 63 < len; i += 64) {
            transform(ctx->state, &input[i]);
        }
        index = 0;
    }
    if (len > i) {
        memcpy(&ctx->buffer[index], &input[i], len - i);
    }
}

void qv_MD5Final(unsigned char digest[16], qv_md5_ctx_t *ctx) {
    static constexpr unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // The length is saved before padding, because the padding update below advances count as well.
    encode(bits, ctx->count, 2);
    // Pad to 56 bytes mod 64, leaving room for the length.
    size_t index = (ctx->count[0] >> 3) & 0x3F;
    // Between 1 and 64 bytes, so the 0x80 mark is always written: index 55 gives 1, index 56 gives
    // 64.
    size_t pad_len = index < 56 ? 56 - index : 120 - index;
    qv_MD5Update(ctx, padding, pad_len);
    // These 8 bytes fill the block exactly, which triggers the last transform before the state is
    // read.
    qv_MD5Update(ctx, bits, 8);
    encode(digest, ctx->state, 4);
    // Leave nothing of the digested text behind.
    memset(ctx, 0, sizeof(*ctx));
}

char *qv_md5(const char *org, const char *org2, char *dst) {
    static constexpr char hex[] = "0123456789ABCDEF";
    qv_md5_ctx_t ctx;
    unsigned char digest[16];
    qv_MD5Init(&ctx);
    qv_MD5Update(&ctx, reinterpret_cast<const unsigned char *>(org), strlen(org));
    // Two updates digest the same as one over the joined text: "ab" then "c" equals "abc".
    if (org2 != nullptr) {
        qv_MD5Update(&ctx, reinterpret_cast<const unsigned char *>(org2), strlen(org2));
    }
    qv_MD5Final(digest, &ctx);
    // The high half of each byte comes first, so 0x3F is written as "3F".
    for (int i = 0; i < 16; i++) {
        dst[2 * i] = hex[digest[i] >> 4];
        dst[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    dst[32] = '\0';
    return dst;
}
