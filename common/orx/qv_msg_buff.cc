// Packet buffer: framing, encodings and the hexadecimal dump.
#include "orx/qv_msg_buff.h"

#include <algorithm>
#include <cstring>

namespace {

using qv_msg_detail::fits_read;
using qv_msg_detail::fits_write;
using qv_msg_detail::get16;
using qv_msg_detail::put16;

inline void put32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>((v >> 24) & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 16) & 0xFF);
    p[2] = static_cast<unsigned char>((v >> 8) & 0xFF);
    p[3] = static_cast<unsigned char>(v & 0xFF);
}

inline uint32_t get32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

qv_msg_buf_t *qv_b_new(qv_pool_t *p) {
    if (!p) {
        return nullptr;
    }
    auto *msg = static_cast<qv_msg_buf_t *>(qv_pool_alloc(p, sizeof(qv_msg_buf_t)));
    if (!msg) {
        return nullptr;
    }
    memset(msg, 0, sizeof(*msg));
    msg->pool = p;
    return msg;
}

int qv_b_set_buffer(qv_msg_buf_t *msg, unsigned char *data, int size) {
    if (!msg || size < 0) {
        return -1;
    }
    msg->data = data;
    msg->capacity = data ? size : 0;
    msg->length = 0;
    msg->used = msg->capacity;
    return 0;
}

int qv_b_set_buffer_size(qv_msg_buf_t *msg, int size) {
    if (!msg || !msg->pool || size < 0) {
        return -1;
    }
    auto *data = static_cast<unsigned char *>(qv_pool_alloc(msg->pool, static_cast<size_t>(size)));
    if (!data) {
        return -1;
    }
    return qv_b_set_buffer(msg, data, size);
}

void qv_b_reset(qv_msg_buf_t *msg) {
    if (!msg) {
        return;
    }
    // Whatever an earlier packet wrote lies below `used` or `length`; zeroing that much
    // leaves the array as clean as zeroing all of it, so no packet carries earlier bytes.
    int32_t dirty = msg->used > msg->length ? msg->used : msg->length;
    if (dirty > msg->capacity) {
        dirty = msg->capacity;
    }
    if (msg->data && dirty > 0) {
        memset(msg->data, 0, static_cast<size_t>(dirty));
    }
    msg->used = 0;
    msg->length = QV_MSG_HEADER_LEN;
    msg->read_pos = QV_MSG_HEADER_LEN;
}

void qv_b_end(qv_msg_buf_t *msg, int magic) {
    if (!msg || !msg->data || msg->capacity < QV_MSG_HEADER_LEN) {
        return;
    }
    put16(msg->data, static_cast<unsigned int>(magic));
    put16(msg->data + 2, static_cast<unsigned int>(msg->length - QV_MSG_HEADER_LEN));
}

int qv_b_append_long(qv_msg_buf_t *msg, uint32_t val) {
    if (!fits_write(msg, 4)) {
        return -1;
    }
    put32(msg->data + msg->length, val);
    msg->length += 4;
    return 0;
}

int qv_b_append_bytes(qv_msg_buf_t *msg, const unsigned char *param, int len) {
    if (len == 0) {
        return 0;
    }
    if (!param || !fits_write(msg, len)) {
        return -1;
    }
    memcpy(msg->data + msg->length, param, static_cast<size_t>(len));
    msg->length += len;
    return 0;
}

uint32_t qv_b_get_long(qv_msg_buf_t *msg) {
    if (!fits_read(msg, 4)) {
        return 0xFFFFFFFFu;
    }
    uint32_t v = get32(msg->data + msg->read_pos);
    msg->read_pos += 4;
    return v;
}

char *qv_b_get_string(qv_msg_buf_t *msg) {
    unsigned short size = qv_b_get_int(msg);
    if (size == QV_MSG_NULL_STRING) {
        return nullptr;
    }
    // The text and its terminator must lie within the packet received, and the
    // terminator must be there: callers treat the result as a C string.
    if (!fits_read(msg, static_cast<int64_t>(size) + 1) || msg->data[msg->read_pos + size] != 0) {
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(msg->data + msg->read_pos);
    msg->read_pos += size + 1;
    return text;
}

int qv_b_get_bytes(qv_msg_buf_t *msg, unsigned char *dst, int len) {
    if (!fits_read(msg, len) || (len > 0 && !dst)) {
        return -1;
    }
    if (len > 0) {
        memcpy(dst, msg->data + msg->read_pos, static_cast<size_t>(len));
        msg->read_pos += len;
    }
    return len;
}

uint32_t qv_b_pget_long(qv_msg_buf_t *msg, int pos) {
    return get32(msg->data + pos);
}

int qv_b_copy(qv_msg_buf_t *smsg, qv_msg_buf_t *dmsg) {
    if (!smsg || !dmsg) {
        return -1;
    }
    if (dmsg->capacity < smsg->length) {
        return -2;
    }
    if (smsg->length > 0) {
        if (!smsg->data || !dmsg->data) {
            return -2;
        }
        memcpy(dmsg->data, smsg->data, static_cast<size_t>(smsg->length));
    }
    // A shorter copy must not hide the target's earlier bytes from its next reset.
    dmsg->used = std::max({dmsg->used, dmsg->length, smsg->length});
    dmsg->length = smsg->length;
    return smsg->length;
}

void qv_dump_buff(qv_logger_t *l, const char *file, int line, const char *funcname, int level,
                  const char *what, qv_msg_buf_t *msg) {
    if (!l || !msg || l->level > level) {
        return;
    }
    int saved_errno = errno;
    int shown = msg->length;
    if (l->level > QV_LOG_TRACE_LEVEL && shown > QV_MSG_DUMP_LIMIT) {
        shown = QV_MSG_DUMP_LIMIT;
    }
    // Never look past the bytes the array really has.
    if (shown > msg->capacity) {
        shown = msg->capacity;
    }
    if (shown < 0 || !msg->data) {
        shown = 0;
    }

    qv_log(l, file, line, funcname, level, "%s pos=%d len=%d max=%d", what ? what : "",
           msg->read_pos, msg->length, msg->capacity);

    static constexpr char hex[] = "0123456789ABCDEF";
    // 16 * "XX " + " - " + 16 characters + NUL.
    char text[16 * 3 + 3 + 16 + 1];
    for (int offset = 0; offset < shown; offset += 16) {
        char *p = text;
        for (int i = 0; i < 16; i++) {
            int at = offset + i;
            unsigned char b = at < shown ? msg->data[at] : 0;
            *p++ = hex[b >> 4];
            *p++ = hex[b & 0x0F];
            *p++ = ' ';
        }
        *p++ = ' ';
        *p++ = '-';
        *p++ = ' ';
        for (int i = 0; i < 16; i++) {
            int at = offset + i;
            unsigned char b = at < shown ? msg->data[at] : 0;
            *p++ = (b >= 0x21 && b <= 0x7E) ? static_cast<char>(b) : '.';
        }
        *p = '\0';
        qv_log(l, file, line, funcname, level, "%.4x    %s", offset, text);
    }
    errno = saved_errno;
}
