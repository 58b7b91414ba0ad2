// orx14 messages from a back-end into the parsers: the first byte picks the parser, the
// rest is the payload behind the type byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orx14/qv_orx14.h"

namespace {

qv_logger_t *logger() {
    // Trace level, so that every log line's arguments are formatted.
    static qv_logger_t *l = [] {
        qv_logger_t *made = nullptr;
        qv_open_file_logger(&made, "/dev/null", QV_LOG_TRACE_LEVEL);
        return made;
    }();
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 8193) {
        return 0;
    }
    qv_logger_t *l = logger();
    // Exactly the payload's size, so that any read past it is caught by the sanitizer.
    size_t n = size - 1;
    auto *store = static_cast<unsigned char *>(malloc(n > 0 ? n : 1));
    memcpy(store, data + 1, n);
    qv_msg_buf_t msg{};
    qv_b_set_buffer(&msg, store, static_cast<int>(n));
    msg.length = static_cast<int32_t>(n);
    msg.read_pos = 0;

    qv_login_service_t login{};
    qv_context_t *ctx = nullptr;
    context_alloc(&ctx, (data[0] & 0x80) ? "vh" : nullptr);
    context_add_base(ctx, "app");

    switch (data[0] % 7) {
        case 0:
            if (orx14_unmarshal_login_seed(&msg, &login, l)) {
                if (strlen(login.entropy) > ORX14_ENTROPY_SEED_LEN)
                    abort();
                login.secret_key = "k";
                orx14_compute_md5(&login, l);
                if (strlen(login.computed_key) != ORX14_COMPUTED_KEY_LEN)
                    abort();
            }
            break;
        case 1:
            orx14_unmarshal_log_ok(&msg, &login, l);
            break;
        case 2:
            orx14_unmarshal_log_nok(&msg, l);
            break;
        case 3:
            orx14_unmarshal_shutdown_nok(&msg, l);
            break;
        case 4: {
            if (orx14_unmarshal_context_info(&msg, ctx, l)) {
                // What was parsed must build again.
                unsigned char out_store[8192 * 2];
                qv_msg_buf_t out{};
                qv_b_set_buffer(&out, out_store, sizeof(out_store));
                for (int i = 0; i < ctx->size; i++) {
                    if (ctx->contexts[i]->context_name[0] == '\0')
                        abort();
                }
                if (!orx14_marshal_context_state_into_msgb(&out, ctx, nullptr, l))
                    abort();
            }
            break;
        }
        case 5:
            orx14_unmarshal_context_state_reply(&msg, ctx, l);
            break;
        default:
            orx14_unmarshal_context_update_cmd(&msg, ctx, l);
            break;
    }
    if (msg.read_pos > msg.length)
        abort();
    free(login.servlet_engine_name);
    context_free(&ctx);
    free(store);
    return 0;
}
