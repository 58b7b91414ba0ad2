// Reply streams of an orx12 back-end into the socket line buffer: lines, then body reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/qv_sockbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The whole stream must fit in the socket's buffer, since nobody reads concurrently.
    if (size < 1 || size > 65536) {
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        return 0;
    }
    int sndbuf = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    // The first byte says how many lines to take before switching to body reads.
    unsigned header_lines = data[0];
    if (send(sv[1], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    close(sv[1]);

    static qv_sockbuf_t sb;
    qv_sb_open(&sb, sv[0]);
    size_t consumed = 0;
    for (unsigned i = 0; i < header_lines; i++) {
        char *line = nullptr;
        if (!qv_sb_gets(&sb, &line)) {
            break;
        }
        size_t len = strlen(line);
        if (line < sb.data || line + len >= sb.data + sizeof(sb.data) || memchr(line, '\n', len)) {
            abort();
        }
        consumed += len;
        if (sb.head > sb.tail || sb.tail > sizeof(sb.data)) {
            abort();
        }
    }
    for (unsigned guard = 0; guard < 100000; guard++) {
        char *chunk = nullptr;
        unsigned n = 0;
        if (!qv_sb_read(&sb, &chunk, 777, &n) || n == 0) {
            break;
        }
        if (n > 777 || chunk < sb.data || chunk + n > sb.data + sizeof(sb.data)) {
            abort();
        }
        consumed += n;
    }
    if (consumed > size) {
        abort();
    }
    close(sv[0]);
    return 0;
}
