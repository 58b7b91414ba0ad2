// Entry points the web server calls: qv_init from magnus.conf, qv_service from obj.conf
// and qv_term at restart.
#pragma once

#include "nsapi30.h"

extern "C" {
NSAPI_PUBLIC int qv_init(pblock *pb, Session *sn, Request *rq);
NSAPI_PUBLIC int qv_service(pblock *pb, Session *sn, Request *rq);
NSAPI_PUBLIC void qv_term(void *arg);
}
