// The shared counters of every balancer, member and protocol worker as a Prometheus text
// exposition (format 0.0.4), served by the status worker for mime=prom.
#pragma once

#include "status/qv_status.h"

#define QV_STATUS_PROM_MIME "prom"
#define QV_STATUS_PROM_CONTENT_TYPE "text/plain; version=0.0.4; charset=utf-8"

// True when the request asks for the exposition.
int status_prom_requested(qv_status_endpoint_t *p, qv_logger_t *l);

// Answers the request: the exposition, or an error status with the reason (`denied`: the user
// is not allowed, 1 not listed, 2 no user; `err`: a failure found before). QV_TRUE.
int status_prom_service(qv_ws_service_t *s, qv_status_endpoint_t *p, int denied, const char *err,
                        qv_logger_t *l);
