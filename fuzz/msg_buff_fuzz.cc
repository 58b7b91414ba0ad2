// Drives the message buffer's readers over arbitrary received payloads: the first byte
// picks the read sequence, the rest is the payload as the receive path leaves it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orx/qv_msg_buff.h"

namespace {

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    unsigned seed = data[0];
    data++;
    size--;
    if (size > 65535) {
        size = 65535;
    }
    // Exactly the payload's size, so any read past it is caught by the address sanitizer;
    // a second, larger array with stale bytes behind the payload checks the length bound.
    std::vector<unsigned char> exact(data, data + size);
    std::vector<unsigned char> roomy(size + 64, 0xEE);
    if (size > 0) {
        memcpy(roomy.data(), data, size);
    }
    for (std::vector<unsigned char> *store : {&exact, &roomy}) {
        qv_msg_buf_t msg{};
        qv_b_set_buffer(&msg, store->empty() ? nullptr : store->data(),
                        static_cast<int>(store->size()));
        msg.length = static_cast<int32_t>(size);
        msg.read_pos = 0;
        unsigned op = seed;
        for (int step = 0; step < 4096 && msg.read_pos < msg.length; step++) {
            int32_t before = msg.read_pos;
            switch (op % 7) {
                case 0:
                    qv_b_get_byte(&msg);
                    break;
                case 1:
                    qv_b_get_int(&msg);
                    break;
                case 2:
                    qv_b_get_long(&msg);
                    break;
                case 3: {
                    char *s = qv_b_get_string(&msg);
                    if (s) {
                        // The text may hold NULs of its own, but ends inside the payload.
                        auto *text = reinterpret_cast<unsigned char *>(s);
                        check(text >= msg.data + before + 2 && text < msg.data + msg.read_pos);
                        check(msg.data[msg.read_pos - 1] == 0);
                        check(strlen(s) < static_cast<size_t>(msg.data + msg.read_pos - text));
                    }
                    break;
                }
                case 4: {
                    unsigned char dst[64];
                    int want = static_cast<int>(qv_b_pget_byte(&msg, msg.read_pos) % 65);
                    int got = qv_b_get_bytes(&msg, dst, want);
                    check(got == -1 || got == want);
                    break;
                }
                case 5:
                    // Peeks are unchecked by contract: stay within the payload.
                    if (msg.length - msg.read_pos >= 4) {
                        uint32_t v = qv_b_pget_long(&msg, msg.read_pos);
                        check((v >> 16) == qv_b_pget_int(&msg, msg.read_pos));
                        check((v >> 24) == qv_b_pget_byte(&msg, msg.read_pos));
                    }
                    qv_b_get_byte(&msg);
                    break;
                default: {
                    // A copy of the received payload must read back the same.
                    unsigned char target[256];
                    qv_msg_buf_t copy{};
                    qv_b_set_buffer(&copy, target, sizeof(target));
                    int rc = qv_b_copy(&msg, &copy);
                    check(rc == -2 || (rc == msg.length &&
                                       memcmp(target, msg.data, static_cast<size_t>(rc)) == 0));
                    qv_b_get_byte(&msg);
                    break;
                }
            }
            check(msg.read_pos >= before && msg.read_pos <= msg.length);
            // Each pass picks the next reader from the bytes just read, so that the
            // sequence follows the input.
            op = op * 31 + (msg.read_pos > 0 ? msg.data[msg.read_pos - 1] : 0) + 1;
            if (msg.read_pos == before) {
                op++;  // a reader that failed: try another one (the step bound ends it)
            }
        }
    }
    return 0;
}
