// orx14 protocol messages: login (challenge on a shared secret key), context discovery
// and context state, built into and parsed from message buffers.
#pragma once

#include <cstdint>

#include "core/qv_log.h"
#include "core/qv_result.h"
#include "orx/qv_msg_buff.h"
#include "orx14/qv_context.h"

#define ORX14_MSG_LOGIN_INIT 0x10
#define ORX14_MSG_LOGIN_SEED 0x11
#define ORX14_MSG_LOGIN_COMP 0x12
#define ORX14_MSG_LOGIN_OK 0x13
#define ORX14_MSG_LOGIN_NOK 0x14
#define ORX14_MSG_CONTEXT_QUERY 0x15
#define ORX14_MSG_CONTEXT_INFO 0x16
#define ORX14_MSG_SHUTDOWN 0x19
#define ORX14_MSG_CONTEXT_STATE 0x1C
#define ORX14_MSG_UNKNOWN 0x1E

#define ORX14_ENTROPY_SEED_LEN 32  // bytes of the back-end's seed
#define ORX14_COMPUTED_KEY_LEN 32  // hexadecimal digits of the MD5 key
#define ORX14_DEFAULT_NEGOTIATION 0x80010000u

// Login data of one orx14 worker.
struct qv_login_service_t {
    char *web_server_name;      // announced in the login, or null
    char *servlet_engine_name;  // announced by the back-end (heap copy), or null
    const char *secret_key;     // the worker's "secretkey" setting, not a copy
    char entropy[ORX14_ENTROPY_SEED_LEN + 1];
    char computed_key[ORX14_COMPUTED_KEY_LEN + 1];
    uint32_t negotiation;
};

// Builders: reset the buffer and append the message; QV_TRUE, or QV_FALSE when the
// message does not fit. The caller writes the header when it sends.
int orx14_marshal_login_init_into_msgb(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l);
int orx14_marshal_login_comp_into_msgb(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l);
int orx14_marshal_shutdown_into_msgb(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l);
// `unk` is a received message (payload from index 0, `length` bytes).
int orx14_marshal_unknown_packet_into_msgb(qv_msg_buf_t *msg, qv_msg_buf_t *unk, qv_logger_t *l);
int orx14_marshal_context_query_into_msgb(qv_msg_buf_t *msg, const char *virtual_host,
                                          qv_logger_t *l);
// With a context name: that context only (it must be in the list); without: all of them.
int orx14_marshal_context_state_into_msgb(qv_msg_buf_t *msg, qv_context_t *c, const char *cname,
                                          qv_logger_t *l);

// Parsers: read the fields after the type byte, which the caller has read and checked.
int orx14_unmarshal_login_seed(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l);
int orx14_unmarshal_log_ok(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l);
int orx14_unmarshal_log_nok(qv_msg_buf_t *msg, qv_logger_t *l);
int orx14_unmarshal_shutdown_nok(qv_msg_buf_t *msg, qv_logger_t *l);
int orx14_unmarshal_context_info(qv_msg_buf_t *msg, qv_context_t *c, qv_logger_t *l);
int orx14_unmarshal_context_state_reply(qv_msg_buf_t *msg, qv_context_t *c, qv_logger_t *l);
int orx14_unmarshal_context_update_cmd(qv_msg_buf_t *msg, qv_context_t *c, qv_logger_t *l);

// computed_key = upper-case hexadecimal MD5 of the seed followed by the secret key.
void orx14_compute_md5(qv_login_service_t *s, qv_logger_t *l);
