// orx14 messages. Builders start a fresh packet and stop at the first field that does
// not fit; parsers read after the type byte and stop at the first missing field.
#include "orx14/qv_orx14.h"

#include <cstdlib>
#include <cstring>

#include "orx14/qv_md5.h"

namespace {

// Stands in for null in log calls, since a null pointer for %s is undefined in printf-style
// formatting.
const char *text_or_null(const char *s) {
    return s != nullptr ? s : "(null)";
}

// True when n more bytes can be read. The parsers ask this before fixed-size reads whose results
// they use without a further test. With length 10 and read_pos 7, 3 bytes remain and a request for
// 4 fails. A negative position is refused first, as the subtraction would otherwise overstate what
// is left.
bool remaining(const qv_msg_buf_t *msg, int n) {
    return msg->read_pos >= 0 && msg->length - msg->read_pos >= n;
}

// Two nulls are equal, but null and the empty string are not, so having no virtual host differs
// from having one with an empty name.
bool same_text(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return strcmp(a, b) == 0;
}

// A virtual host may be sent as a null string (a web server that has none asks for the
// null one). Truncated or unterminated strings still fail.
bool read_virtual_host(qv_msg_buf_t *msg, char **vhost) {
    if (!remaining(msg, 2)) {
        return false;
    }
    // The null marker is looked at without consuming it, so an ordinary string can still be read
    // from its start; once recognised, its two bytes are skipped by hand.
    if (qv_b_pget_int(msg, msg->read_pos) == QV_MSG_NULL_STRING) {
        msg->read_pos += 2;
        *vhost = nullptr;
        return true;
    }
    *vhost = qv_b_get_string(msg);
    // Null from the string read means failure here. A caller that sees true with a null host
    // therefore knows that the marker was sent.
    return *vhost != nullptr;
}

// Shared by the login and the shutdown: the type and the 32 digits of the computed key.
int marshal_computed_key(qv_msg_buf_t *msg, unsigned char type, qv_login_service_t *s,
                         qv_logger_t *l) {
    // The key must already be in s->computed_key, normally from orx14_compute_md5; nothing here
    // computes or checks it. The terminating NUL is not part of the 32 bytes appended.
    qv_b_reset(msg);
    if (qv_b_append_byte(msg, type) != 0) {
        qv_log(l, QV_LOG_ERROR, "failed appending the message type %d", type);
        return QV_FALSE;
    }
    if (qv_b_append_bytes(msg, reinterpret_cast<const unsigned char *>(s->computed_key),
                          ORX14_COMPUTED_KEY_LEN) != 0) {
        qv_log(l, QV_LOG_ERROR, "failed appending the COMPUTED MD5 bytes");
        return QV_FALSE;
    }
    return QV_TRUE;
}

// QV_TRUE only says that the code could be read, not that the login or shutdown succeeded. `what`
// completes the log sentence.
int unmarshal_failure_code(qv_msg_buf_t *msg, const char *what, qv_logger_t *l) {
    if (!remaining(msg, 4)) {
        qv_log(l, QV_LOG_ERROR, "can't get failure code");
        return QV_FALSE;
    }
    unsigned long code = qv_b_get_long(msg);
    qv_log(l, QV_LOG_INFO, "Can't %s servlet engine - code %08lx", what, code);
    return QV_TRUE;
}

// Context state reply and context update command: pairs of name and state.
int unmarshal_context_states(qv_msg_buf_t *msg, qv_context_t *c, qv_logger_t *l) {
    char *vhost = nullptr;
    if (!read_virtual_host(msg, &vhost)) {
        qv_log(l, QV_LOG_ERROR, "can't get virtual hostname");
        return QV_FALSE;
    }
    // The host must match the list's own, with null matching only null.
    // orx14_unmarshal_context_info is more lenient and can adopt the announced host.
    if (!same_text(vhost, c->virtual_host)) {
        qv_log(l, QV_LOG_ERROR, "incorrect virtual %s instead of %s", text_or_null(vhost),
               text_or_null(c->virtual_host));
        return QV_FALSE;
    }
    // An empty name ends the list normally, while a null one means the message broke off before
    // that mark. States stored by earlier passes stay in place when a later pair fails.
    for (;;) {
        char *cname = qv_b_get_string(msg);
        if (cname == nullptr) {
            qv_log(l, QV_LOG_ERROR, "can't get context");
            return QV_FALSE;
        }
        if (*cname == '\0') {
            return QV_TRUE;
        }
        // Only contexts already in the list can be updated; an unknown name ends the parse instead
        // of being added.
        qv_context_item_t *ci = context_find_base(c, cname);
        if (ci == nullptr) {
            qv_log(l, QV_LOG_ERROR, "unknow context %s for virtual %s", cname,
                   text_or_null(c->virtual_host));
            return QV_FALSE;
        }
        if (!remaining(msg, 2)) {
            qv_log(l, QV_LOG_ERROR, "can't get state of context %s", cname);
            return QV_FALSE;
        }
        ci->status = qv_b_get_int(msg);
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "updated context %s to state %d", cname, ci->status);
        }
    }
}

}  // namespace

// The field order is the type, the negotiation flags, then the server name. After a failure the
// buffer holds a partial message, so the caller must not send it; the same goes for the other
// builders.
int orx14_marshal_login_init_into_msgb(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_b_reset(msg);
    if (qv_b_append_byte(msg, ORX14_MSG_LOGIN_INIT) != 0 ||
        qv_b_append_long(msg, s->negotiation) != 0) {
        qv_log(l, QV_LOG_ERROR, "failed appending the login init header");
        return QV_FALSE;
    }
    // A null name goes out as the null string; the format allows it.
    if (qv_b_append_string(msg, s->web_server_name) != 0) {
        qv_log(l, QV_LOG_ERROR, "failed appending the web_server_name string");
        return QV_FALSE;
    }
    return QV_TRUE;
}

// orx14_compute_md5 must have run on the same s after the seed arrived, otherwise the packet
// carries whatever computed_key held before.
int orx14_marshal_login_comp_into_msgb(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = marshal_computed_key(msg, ORX14_MSG_LOGIN_COMP, s, l);
    return rc;
}

// Same layout as the login answer apart from the type byte, and it likewise relies on a key
// computed earlier.
int orx14_marshal_shutdown_into_msgb(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = marshal_computed_key(msg, ORX14_MSG_SHUTDOWN, s, l);
    return rc;
}

// msg and unk must be different buffers, because msg is reset before unk is read. The range test
// comes before the cast: a length of 0x10000 would otherwise be cut to 0.
int orx14_marshal_unknown_packet_into_msgb(qv_msg_buf_t *msg, qv_msg_buf_t *unk, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_b_reset(msg);
    // The length travels as a 16-bit int, so a longer message cannot be echoed.
    if (unk->length < 0 || unk->length > 0xFFFF || qv_b_append_byte(msg, ORX14_MSG_UNKNOWN) != 0 ||
        qv_b_append_int(msg, static_cast<unsigned short>(unk->length)) != 0 ||
        qv_b_append_bytes(msg, unk->data, unk->length) != 0) {
        qv_log(l, QV_LOG_ERROR, "failed appending the UNHANDLED MESSAGE");
        return QV_FALSE;
    }
    return QV_TRUE;
}

// A null virtual_host is sent as the null string. The back-end's answer is parsed by
// orx14_unmarshal_context_info.
int orx14_marshal_context_query_into_msgb(qv_msg_buf_t *msg, const char *virtual_host,
                                          qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_b_reset(msg);
    if (qv_b_append_byte(msg, ORX14_MSG_CONTEXT_QUERY) != 0 ||
        qv_b_append_string(msg, virtual_host) != 0) {
        qv_log(l, QV_LOG_ERROR, "failed appending the virtual host string");
        return QV_FALSE;
    }
    return QV_TRUE;
}

int orx14_marshal_context_state_into_msgb(qv_msg_buf_t *msg, qv_context_t *c, const char *cname,
                                          qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = QV_FALSE;
    qv_b_reset(msg);
    if (qv_b_append_byte(msg, ORX14_MSG_CONTEXT_STATE) != 0 ||
        qv_b_append_string(msg, c->virtual_host) != 0) {
        qv_log(l, QV_LOG_ERROR, "failed appending the virtual host string");
        return QV_FALSE;
    }
    // The lookup comes after the header is appended, so an unknown name leaves a started message
    // behind along with QV_FALSE.
    if (cname != nullptr) {
        qv_context_item_t *ci = context_find_base(c, cname);
        if (ci == nullptr) {
            qv_log(l, QV_LOG_ERROR, "unknown context %s", cname);
            return QV_FALSE;
        }
        if (qv_b_append_string(msg, ci->context_name) != 0) {
            qv_log(l, QV_LOG_ERROR, "failed appending the context string %s", cname);
            return QV_FALSE;
        }
    } else {
        // An empty list is valid and yields just the header and the end mark. If one name does not
        // fit, the whole build fails; no shortened list is reported as success.
        for (int i = 0; i < c->size; i++) {
            if (qv_b_append_string(msg, c->contexts[i]->context_name) != 0) {
                qv_log(l, QV_LOG_ERROR, "failed appending the context string %s",
                       c->contexts[i]->context_name);
                return QV_FALSE;
            }
        }
    }
    // The empty string marks the end of the names, the same convention the parsers in this file
    // use to leave their loops.
    if (qv_b_append_string(msg, "") != 0) {
        qv_log(l, QV_LOG_ERROR, "failed appending end of contexts");
    } else {
        rc = QV_TRUE;
    }
    return rc;
}

int orx14_unmarshal_login_seed(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (qv_b_get_bytes(msg, reinterpret_cast<unsigned char *>(s->entropy), ORX14_ENTROPY_SEED_LEN) <
        0) {
        qv_log(l, QV_LOG_ERROR, "can't get seed");
        return QV_FALSE;
    }
    // Index 32 is the last of the 33 bytes. The terminator is needed because qv_md5 reads the seed
    // as a NUL-terminated text.
    s->entropy[ORX14_ENTROPY_SEED_LEN] = '\0';
    return QV_TRUE;
}

int orx14_unmarshal_log_ok(qv_msg_buf_t *msg, qv_login_service_t *s, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    // The negotiated flags carry nothing this web server acts on.
    if (!remaining(msg, 4)) {
        qv_log(l, QV_LOG_ERROR, "can't get negociated data");
        return QV_FALSE;
    }
    // The value is dropped, but the read is still needed to move past these four bytes to the
    // engine name.
    qv_b_get_long(msg);
    const char *name = qv_b_get_string(msg);
    if (name == nullptr) {
        qv_log(l, QV_LOG_ERROR, "can't get servlet engine name");
        return QV_FALSE;
    }
    // The login data owns its engine name and releases it with free(), so it gets a heap copy and
    // not the pointer obtained from the message.
    char *copy = strdup(name);
    if (copy == nullptr) {
        qv_log(l, QV_LOG_ERROR, "can't malloc servlet engine name");
        return QV_FALSE;
    }
    // The old name is released only once the copy exists, so a failed allocation leaves the login
    // data as it was. On the first login the old name is null, which free() accepts.
    free(s->servlet_engine_name);
    s->servlet_engine_name = copy;
    return QV_TRUE;
}

// The result tells whether the refusal could be parsed. handle_logon ignores it, as the login has
// failed either way.
int orx14_unmarshal_log_nok(qv_msg_buf_t *msg, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = unmarshal_failure_code(msg, "Log with", l);
    return rc;
}

int orx14_unmarshal_shutdown_nok(qv_msg_buf_t *msg, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = unmarshal_failure_code(msg, "shutdown", l);
    return rc;
}

// The message is a host, then for each context its name, its URIs and an empty string, with one
// more empty string at the end. Example: "app", "a", "b", "", "" gives one context with two URIs.
// A failure midway leaves the entries added so far in c, and handle_discovery then frees the list.
int orx14_unmarshal_context_info(qv_msg_buf_t *msg, qv_context_t *c, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    char *vhost = nullptr;
    // The result is kept so that the debug line comes out even when the read fails; vhost starts
    // as null, so there is always something valid to print.
    bool got_vhost = read_virtual_host(msg, &vhost);
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "get virtual %s for virtual %s", text_or_null(vhost),
               text_or_null(c->virtual_host));
    }
    if (!got_vhost) {
        qv_log(l, QV_LOG_ERROR, "can't get virtual hostname");
        return QV_FALSE;
    }
    // The announced host replaces the list's own only when both are set and differ. If either is
    // null, the list keeps what it has.
    if (c->virtual_host != nullptr && vhost != nullptr && strcmp(vhost, c->virtual_host) != 0) {
        if (context_set_virtual(c, vhost) != QV_TRUE) {
            qv_log(l, QV_LOG_ERROR, "can't malloc virtual hostname");
            return QV_FALSE;
        }
    }
    for (;;) {
        char *cname = qv_b_get_string(msg);
        if (cname == nullptr) {
            qv_log(l, QV_LOG_ERROR, "can't get context");
            return QV_FALSE;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "get context %s for virtual %s", cname,
                   text_or_null(c->virtual_host));
        }
        if (*cname == '\0') {
            return QV_TRUE;
        }
        // The context is added before its URIs are read, so one announced without any URI still
        // appears in the list. A name that comes twice leads back to the same item.
        if (context_add_base(c, cname) == nullptr) {
            qv_log(l, QV_LOG_ERROR, "can't add/set context %s", cname);
            return QV_FALSE;
        }
        for (;;) {
            char *uri = qv_b_get_string(msg);
            if (uri == nullptr) {
                qv_log(l, QV_LOG_ERROR, "can't get URI");
                return QV_FALSE;
            }
            // An empty URI closes this context only; the outer loop then reads the next name. A
            // null one is a broken message and ends the whole parse.
            if (*uri == '\0') {
                if (QV_IS_DEBUG_LEVEL(l)) {
                    qv_log(l, QV_LOG_DEBUG, "No more URI for context %s", cname);
                }
                break;
            }
            qv_log(l, QV_LOG_INFO, "Got URI (%s) for virtualhost %s and context %s", uri,
                   text_or_null(c->virtual_host), cname);
            if (context_add_uri(c, cname, uri) != QV_TRUE) {
                qv_log(l, QV_LOG_ERROR, "can't add/set uri (%s) for context %s", uri, cname);
                return QV_FALSE;
            }
        }
    }
}

// The reply and the update command share one body layout, so both go through
// unmarshal_context_states; telling them apart by type byte is left to the caller.
int orx14_unmarshal_context_state_reply(qv_msg_buf_t *msg, qv_context_t *c, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = unmarshal_context_states(msg, c, l);
    return rc;
}

int orx14_unmarshal_context_update_cmd(qv_msg_buf_t *msg, qv_context_t *c, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    int rc = unmarshal_context_states(msg, c, l);
    return rc;
}

// Needs the seed from orx14_unmarshal_login_seed and the secret key in place. The result fills
// computed_key exactly: 32 digits and the NUL.
void orx14_compute_md5(qv_login_service_t *s, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_md5(s->entropy, s->secret_key, s->computed_key);
    // Neither the secret key nor the key derived from it is logged: with the seed, the
    // derived key would let a reader of the log test guesses of the secret offline.
    if (QV_IS_DEBUG_LEVEL(l)) {
        // The seed is random bytes: shown printable, so it cannot break the log line.
        char shown[ORX14_ENTROPY_SEED_LEN + 1];
        size_t i = 0;
        // The byte is read before the index is tested, which stays in bounds: at i = 32 it reads
        // the terminator, the last element of entropy.
        for (; s->entropy[i] != '\0' && i < ORX14_ENTROPY_SEED_LEN; i++) {
            // Going through unsigned char keeps bytes from 0x80 up out of the negative range. 0x41
            // is shown as "A", while 0x0A and 0xC3 each become a dot.
            unsigned char ch = static_cast<unsigned char>(s->entropy[i]);
            shown[i] = ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : '.';
        }
        shown[i] = '\0';
        qv_log(l, QV_LOG_DEBUG, "computed the login key for seed %s", shown);
    }
}
