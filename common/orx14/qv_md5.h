// MD5 message digest (RFC 1321), used for the challenge-response login of orx14.
#pragma once

#include <cstddef>
#include <cstdint>

struct qv_md5_ctx_t {
    uint32_t state[4];         // A, B, C, D
    uint32_t count[2];         // message length in bits, low word first
    unsigned char buffer[64];  // bytes of the current, incomplete block
};

void qv_MD5Init(qv_md5_ctx_t *ctx);
void qv_MD5Update(qv_md5_ctx_t *ctx, const unsigned char *input, size_t len);
void qv_MD5Final(unsigned char digest[16], qv_md5_ctx_t *ctx);

// Digests org (up to its NUL) followed by org2 (if not null) and writes the digest as
// 32 upper-case hexadecimal digits and a NUL into dst, which must hold 33 bytes.
char *qv_md5(const char *org, const char *org2, char *dst);
