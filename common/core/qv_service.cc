// The per-request service record.
#include "core/qv_service.h"

void qv_init_ws_service(qv_ws_service_t *s) {
    if (!s) {
        return;
    }
    *s = qv_ws_service_t{};
    s->server_port = 80;
    s->ssl_key_bits = -1;
    s->extension.reply_timeout = -1;
    s->reply_status = 200;
}
