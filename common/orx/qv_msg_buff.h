// Packet buffer in which every binary back-end message is built and parsed: framing,
// big-endian integers, length-prefixed strings, peeks, copy and the hexadecimal log dump.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/qv_log.h"
#include "core/qv_pool.h"

// Header magic numbers: they tell the protocol and the direction of a packet.
#define ORX13_MAGIC_OUT 0x1234  // web server to back-end
#define ORX13_MAGIC_IN 0x4142   // back-end to web server ("AB")
#define ORX14_MAGIC 0x1235      // both directions

// Bytes of the packet header: magic number and payload length, 16 bits each.
#define QV_MSG_HEADER_LEN 4
// Longest string that can be encoded; 0xFFFF marks a missing string.
#define QV_MSG_MAX_STRING_LEN 65534
#define QV_MSG_NULL_STRING 0xFFFF
// Bytes shown by a dump below trace level.
#define QV_MSG_DUMP_LIMIT 1024

// A built packet holds the header in data[0..3] and counts it in `length`; a received
// one holds only the payload from index 0, with `length` the payload length.
struct qv_msg_buf_t {
    qv_pool_t *pool;      // the record and, with qv_b_set_buffer_size, its bytes
    unsigned char *data;  // owned by the pool or by the caller
    int32_t read_pos;     // index of the next byte to read
    int32_t length;       // number of valid bytes in data
    int32_t capacity;     // size of data in bytes
    // Bytes from index 0 that may be non-zero since the last reset; a reset zeroes only
    // these (and `length`), which keeps it cheap for short packets in a large buffer.
    int32_t used;
};

// The bounds checks and big-endian steps of the accessors; the small accessors are defined
// here, as every packet of every request makes a few dozen of these calls.
namespace qv_msg_detail {

// Room left for writing, in 64 bits so that no sum below can overflow.
inline bool fits_write(const qv_msg_buf_t *msg, int64_t count) {
    return msg && msg->data && count >= 0 &&
           static_cast<int64_t>(msg->length) + count <= static_cast<int64_t>(msg->capacity);
}

// Bytes that can be read are those before `length`, never past the array itself.
inline bool fits_read(const qv_msg_buf_t *msg, int64_t count) {
    if (!msg || !msg->data || count < 0 || msg->read_pos < 0) {
        return false;
    }
    int64_t end = msg->length < msg->capacity ? msg->length : msg->capacity;
    return static_cast<int64_t>(msg->read_pos) + count <= end;
}

inline void put16(unsigned char *p, unsigned int v) {
    p[0] = static_cast<unsigned char>((v >> 8) & 0xFF);
    p[1] = static_cast<unsigned char>(v & 0xFF);
}

inline unsigned short get16(const unsigned char *p) {
    return static_cast<unsigned short>((p[0] << 8) | p[1]);
}

}  // namespace qv_msg_detail

// A zeroed record from the pool without bytes, or null when the pool is exhausted.
qv_msg_buf_t *qv_b_new(qv_pool_t *p);
// Attaches caller-owned bytes: length becomes 0, read_pos is kept, and the next reset
// zeroes all of them (their content is unknown). -1 without a record.
int qv_b_set_buffer(qv_msg_buf_t *msg, unsigned char *data, int size);
// Attaches `size` bytes from the record's pool. -1 if they cannot be had, else 0.
int qv_b_set_buffer_size(qv_msg_buf_t *msg, int size);
// Starts a new packet: length and read_pos 4 (room for the header). Every byte an earlier
// packet used is zeroed, so that the whole array is zero again.
void qv_b_reset(qv_msg_buf_t *msg);
// For bytes received straight into data: `length` becomes len and read_pos 0, and the
// next reset zeroes them even if a shorter payload follows first.
inline void qv_b_set_received(qv_msg_buf_t *msg, int32_t len) {
    if (!msg) {
        return;
    }
    if (len > msg->used) {
        msg->used = len;
    }
    msg->length = len;
    msg->read_pos = 0;
}
// Writes the header (magic, length - 4); call it when the payload is complete.
void qv_b_end(qv_msg_buf_t *msg, int magic);

// Appends at `length`: 0, or -1 with nothing written when the value does not fit.
inline int qv_b_append_byte(qv_msg_buf_t *msg, unsigned char val) {
    if (!qv_msg_detail::fits_write(msg, 1)) {
        return -1;
    }
    msg->data[msg->length++] = val;
    return 0;
}
inline int qv_b_append_int(qv_msg_buf_t *msg, unsigned short val) {
    if (!qv_msg_detail::fits_write(msg, 2)) {
        return -1;
    }
    qv_msg_detail::put16(msg->data + msg->length, val);
    msg->length += 2;
    return 0;
}
int qv_b_append_long(qv_msg_buf_t *msg, uint32_t val);
// Length, bytes and a 0 byte; null text is encoded as the int 0xFFFF alone.
inline int qv_b_append_string(qv_msg_buf_t *msg, const char *param) {
    if (!param) {
        // A marker that did not fit would leave the packet one field short.
        return qv_b_append_int(msg, QV_MSG_NULL_STRING);
    }
    size_t len = std::strlen(param);
    // Longer texts cannot be told apart from the missing-string marker.
    if (len > QV_MSG_MAX_STRING_LEN ||
        !qv_msg_detail::fits_write(msg, 2 + static_cast<int64_t>(len) + 1)) {
        return -1;
    }
    // The place is taken once: the copy could alias the record, so it would be read again.
    unsigned char *at = msg->data + msg->length;
    msg->length += static_cast<int32_t>(2 + len + 1);
    qv_msg_detail::put16(at, static_cast<unsigned int>(len));
    std::memcpy(at + 2, param, len);
    at[2 + len] = 0;
    return 0;
}
// Raw bytes without a length prefix; a count of 0 writes nothing.
int qv_b_append_bytes(qv_msg_buf_t *msg, const unsigned char *param, int len);

// Reads at read_pos, never past `length`. Short reads give all-ones and do not move.
inline unsigned char qv_b_get_byte(qv_msg_buf_t *msg) {
    if (!qv_msg_detail::fits_read(msg, 1)) {
        return 0xFF;
    }
    return msg->data[msg->read_pos++];
}
inline unsigned short qv_b_get_int(qv_msg_buf_t *msg) {
    if (!qv_msg_detail::fits_read(msg, 2)) {
        return 0xFFFF;
    }
    unsigned short v = qv_msg_detail::get16(msg->data + msg->read_pos);
    msg->read_pos += 2;
    return v;
}
uint32_t qv_b_get_long(qv_msg_buf_t *msg);
// A NUL-terminated text pointing into data (valid until the buffer is reused), or null
// for a missing string or one that is truncated or lacks its terminator.
char *qv_b_get_string(qv_msg_buf_t *msg);
// Copies `len` bytes out; returns len, or -1 if they are not all there.
int qv_b_get_bytes(qv_msg_buf_t *msg, unsigned char *dst, int len);

// Reads at an absolute index without moving read_pos; the caller guarantees the bytes.
inline unsigned char qv_b_pget_byte(qv_msg_buf_t *msg, int pos) {
    return msg->data[pos];
}
inline unsigned short qv_b_pget_int(qv_msg_buf_t *msg, int pos) {
    return qv_msg_detail::get16(msg->data + pos);
}
uint32_t qv_b_pget_long(qv_msg_buf_t *msg, int pos);

// Copies the first `length` bytes of smsg to dmsg and returns that count; -1 for a
// missing record, -2 when dmsg is too small. dmsg's read_pos is kept.
int qv_b_copy(qv_msg_buf_t *smsg, qv_msg_buf_t *dmsg);

// Logs the buffer as hexadecimal lines of 16 bytes at the given level and source
// position; below trace level at most the first 1024 bytes are shown. The source
// position and level can be given together: qv_dump_buff(l, QV_LOG_DEBUG, "what", msg).
void qv_dump_buff(qv_logger_t *l, const char *file, int line, const char *funcname, int level,
                  const char *what, qv_msg_buf_t *msg);
