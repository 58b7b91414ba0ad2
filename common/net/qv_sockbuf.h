// Socket line buffer of the orx12 worker: buffered writes, buffered reads and reading
// of text lines on one connected socket.
#pragma once

#include <cstddef>

#include "net/qv_connect.h"

#define QV_SOCKBUF_SIZE 8192

// The buffer is written first (bytes collect from 0 to tail until flushed) and then
// read (bytes from head to tail are unread).
struct qv_sockbuf_t {
    char data[QV_SOCKBUF_SIZE];
    unsigned head;  // index of the first unread byte
    unsigned tail;  // index behind the last valid byte
    qv_socket_t socket;
    // Each send and each receive waits at most this long for the peer (0: no bound); a
    // wait that ran out sets timed_out and fails the call.
    int timeout_ms;
    int timed_out;
};

// Each returns 1 on success, 0 on failure. Open clears the time-out; set it after.
int qv_sb_open(qv_sockbuf_t *sb, qv_socket_t sd);
int qv_sb_write(qv_sockbuf_t *sb, const void *buf, size_t sz);
int qv_sb_flush(qv_sockbuf_t *sb);
// Hands out up to `size` unread bytes (receiving once if none are left); *ac == 0 means
// the peer has closed the connection.
int qv_sb_read(qv_sockbuf_t *sb, char **buf, unsigned size, unsigned *ac);
// Hands out the next line without its LF (and without a CR before it), NUL-terminated,
// valid until the next call. When the peer has closed, what is left is the last line;
// with nothing left, or for a line that does not fit in the buffer, the call fails.
int qv_sb_gets(qv_sockbuf_t *sb, char **ps);

// Moves the unread bytes to the front and receives once into the free space: the recv
// result when it is 0 or negative, else 1 (also when the buffer is already full).
int fill_buffer(qv_sockbuf_t *sb);
