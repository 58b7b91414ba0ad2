// Request ids: the client's X-Request-Id when it is usable, otherwise one of the process's
// own, so that the access log and the back-end name a request alike.
#pragma once

#include "core/qv_log.h"
#include "core/qv_service.h"

#define QV_REQUEST_ID_MAX 128  // longest id taken from a client
#define QV_REQUEST_ID_SIZE 33  // an id of our own: 32 hexadecimal digits and the NUL

// Visible ASCII without quote or backslash, 1 to QV_REQUEST_ID_MAX characters: such an id
// goes into a log line and a label as it is.
bool qv_request_id_usable(const char *v);

// Writes a new id into `buf` (QV_REQUEST_ID_SIZE bytes): a random prefix drawn in the process
// that serves (a child of a fork draws its own) and a counter, so no two requests of an
// installation share one.
void qv_request_id_new(char *buf);

// Sets the record's request_id from its first X-Request-Id header, or to a new id in the
// request pool that also replaces an unusable header value on its way to the back-end; any
// further X-Request-Id header is dropped. False only when the pool has no room.
bool qv_request_id_set(qv_ws_service_t *s, qv_logger_t *l);
