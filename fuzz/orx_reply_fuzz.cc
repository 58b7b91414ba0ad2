// Back-end reply packets through the masking of credentials in dumps, orx_unmarshal_response
// and orx_process_callback, with a fake service record and endpoint. Input: one settings byte, then
// packets, each a 16-bit big-endian length and that many payload bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/qv_pool.h"
#include "core/qv_service.h"
#include "orx/qv_msg_buff.h"
#include "orx/qv_orx_common.h"

namespace {

struct FakeClient {
    size_t written = 0;
    size_t body_left = 0;
    bool fail_write = false;
};

FakeClient *client(qv_ws_service_t *s) {
    return static_cast<FakeClient *>(s->host_private);
}

// Takes the strlen of the reason and of each header name and value, which reads them up to their
// NUL: a text not terminated within its buffer shows up here under the sanitizer.
int start(qv_ws_service_t *s, int, const char *reason, const char *const *names,
          const char *const *values, unsigned count) {
    size_t n = reason ? std::strlen(reason) : 0;
    for (unsigned i = 0; i < count; i++) {
        n += std::strlen(names[i]) + std::strlen(values[i]);
    }
    client(s)->written += n;
    s->headers_sent = 1;
    return 1;
}

int write(qv_ws_service_t *s, const void *buf, unsigned len) {
    // Through a pointer to volatile the compiler must perform these reads, although their values
    // are thrown away.
    const volatile unsigned char *p = static_cast<const unsigned char *>(buf);
    for (unsigned i = 0; i < len; i++) {
        (void)p[i];  // every byte handed out must be readable
    }
    client(s)->written += len;
    return client(s)->fail_write ? 0 : 1;
}

// Serves body_left bytes of filler, then reports the end as success with a count of 0: with 30000
// left, two calls for 20000 give 20000 and 10000, and a third gives 0.
int read(qv_ws_service_t *s, void *buf, unsigned len, unsigned *got) {
    FakeClient *c = client(s);
    unsigned n = len < c->body_left ? len : static_cast<unsigned>(c->body_left);
    std::memset(buf, 'b', n);
    c->body_left -= n;
    *got = n;
    return 1;
}

void flush(qv_ws_service_t *) {}
void done(qv_ws_service_t *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    uint8_t settings = data[0];
    data++;
    size--;

    static orx_worker_t worker;
    worker.fail_on_status_count = 2;
    worker.fail_on_status[0] = 500;
    worker.fail_on_status[1] = -503;
    // The endpoint outlives the input, so the pool, last_message and body_remaining are set again
    // for each run; a previous one may have stopped at end or broken.
    static orx_endpoint_t ep;
    ep.owner = &worker;
    qv_open_pool(&ep.pool, ep.pool_buf, sizeof ep.pool_buf);
    ep.last_message = orx_msg_t::request;
    // Bit 0x40 selects a chunked request body, and body_remaining is then 0; otherwise it equals
    // the 30000 bytes the fake client has to give.
    ep.body_remaining = (settings & 0x40) ? 0 : 30000;

    FakeClient fc;
    fc.body_left = 30000;
    fc.fail_write = settings & 0x80;
    qv_ws_service_t s;
    qv_init_ws_service(&s);
    s.host_private = &fc;
    s.start_response = start;
    s.write = write;
    s.read = read;
    s.flush = (settings & 1) ? flush : nullptr;
    s.done = (settings & 2) ? done : nullptr;
    s.flush_each_chunk = settings & 4;
    s.flush_after_headers = settings & 8;
    s.extension.use_server_errors = (settings & 0x10) ? 400 : 0;
    s.body_chunked = (settings & 0x40) != 0;
    s.no_connection_reuse = (settings & 0x20) != 0;
    // The service record only gets a pointer to this array, so it is declared outside the if block
    // to live as long as the record is used.
    int ext_codes[] = {404};
    if (settings & 0x20) {
        s.extension.fail_on_status_count = 1;
        s.extension.fail_on_status = ext_codes;
    }

    // Exactly the payload's size, so reads past it are caught.
    std::vector<unsigned char> post_store(8192);
    // One buffer serves all packets of an input, so what a callback leaves in it is still there at
    // the next.
    qv_msg_buf_t post{};
    qv_b_set_buffer(&post, post_store.data(), static_cast<int>(post_store.size()));

    size_t pos = 0;
    // A single byte left at the end cannot hold a length and is ignored. A length beyond the input
    // is cut to what remains: 00 05 followed by two bytes gives a payload of two.
    while (pos + 2 <= size) {
        size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
        pos += 2;
        if (len > size - pos) {
            len = size - pos;
        }
        std::vector<unsigned char> store(data + pos, data + pos + len);
        pos += len;
        qv_msg_buf_t reply{};
        qv_b_set_buffer(&reply, store.data(), static_cast<int>(store.size()));
        reply.length = static_cast<int32_t>(store.size());
        reply.read_pos = 0;

        // The dump's masking walks a copy of exactly the payload's size.
        std::vector<unsigned char> masked(store);
        // Masking gets its own copy because it may overwrite bytes that the parsers below still
        // have to read as they arrived.
        orx_mask_secret_headers(masked.data(), static_cast<int>(masked.size()));

        orx_reply_head_t head;
        // Copies the descriptor, not the payload: the separate read position lets this parse start
        // at byte 1 while the callback still starts at 0. Its result is ignored, so the callback
        // also sees packets that failed here.
        qv_msg_buf_t copy = reply;
        copy.read_pos = 1;
        orx_unmarshal_response(&copy, &head, &ep, nullptr);

        orx_cb_t rc = orx_process_callback(&reply, &post, &ep, &s, nullptr);
        // The callback's verdict becomes the state in which the next packet is handled, so packets
        // build on each other; after end or broken the rest of the input is left unread.
        ep.last_message = orx_message_after(rc);
        if (ep.last_message == orx_msg_t::end || ep.last_message == orx_msg_t::broken) {
            break;
        }
    }
    qv_close_pool(&ep.pool);
    return 0;
}
