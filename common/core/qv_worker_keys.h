// Worker configuration keys: typed getters over the properties map. Defaults come from the
// key catalogue (or the caller, where a default is derived from other settings), and every
// number is held as its catalogue row says (qv_conf_clamp): no getter or worker writes a
// range of its own.
#pragma once

struct qv_map_t;

// Worker settings live under "worker.<name>.<key>"; a name too long for the 1024-byte key
// buffer reads as if the key were missing (the caller's default applies), except its type,
// which reads as "" (no such type) so that the worker is refused at creation.
#define QV_WORKER_KEY_SIZE 1024

// Any key "worker.<wname>.<key>", for the modules that own their keys; def when missing.
const char *qv_get_worker_string(qv_map_t *m, const char *wname, const char *key, const char *def);

const char *qv_get_worker_type(qv_map_t *m, const char *wname);
int qv_get_worker_list(qv_map_t *m, char ***list, unsigned *num_of_workers);
int qv_get_worker_maintain_time(qv_map_t *m);
const char *qv_get_worker_host(qv_map_t *m, const char *wname, const char *def);
int qv_get_worker_port(qv_map_t *m, const char *wname, int def);
const char *qv_get_worker_secret(qv_map_t *m, const char *wname);
const char *qv_get_worker_secret_key(qv_map_t *m, const char *wname);
const char *qv_get_worker_route(qv_map_t *m, const char *wname, const char *def);
const char *qv_get_worker_domain(qv_map_t *m, const char *wname, const char *def);
const char *qv_get_worker_redirect(qv_map_t *m, const char *wname, const char *def);
int qv_get_worker_cache_size(qv_map_t *m, const char *wname, int def);
int qv_get_worker_cache_size_min(qv_map_t *m, const char *wname, int def);
int qv_get_worker_cache_timeout(qv_map_t *m, const char *wname, int def);
int qv_get_worker_cache_acquire_timeout(qv_map_t *m, const char *wname, int def);
int qv_get_worker_socket_timeout(qv_map_t *m, const char *wname, int def);
int qv_get_worker_socket_connect_timeout(qv_map_t *m, const char *wname, int def);
// def is the minimum a positive configured size is raised to; unset gives 0.
int qv_get_worker_socket_buffer(qv_map_t *m, const char *wname, int def);
int qv_get_worker_socket_keepalive(qv_map_t *m, const char *wname, int def);
int qv_get_worker_conn_ping_interval(qv_map_t *m, const char *wname, int def);
int qv_get_worker_connect_timeout(qv_map_t *m, const char *wname, int def);
int qv_get_worker_prepost_timeout(qv_map_t *m, const char *wname, int def);
int qv_get_worker_ping_timeout(qv_map_t *m, const char *wname, int def);
int qv_get_worker_reply_timeout(qv_map_t *m, const char *wname, int def);
int qv_get_worker_recycle_timeout(qv_map_t *m, const char *wname, int def);
int qv_get_worker_retries(qv_map_t *m, const char *wname, int def);
int qv_get_worker_recovery_opts(qv_map_t *m, const char *wname, int def);
int qv_get_worker_recover_timeout(qv_map_t *m, const char *wname, int def);
int qv_get_worker_error_escalation_time(qv_map_t *m, const char *wname, int def);
int qv_get_worker_max_reply_timeouts(qv_map_t *m, const char *wname, int def);
int qv_get_worker_retry_interval(qv_map_t *m, const char *wname, int def);
int qv_get_max_packet_size(qv_map_t *m, const char *wname);
int qv_get_worker_fail_on_status(qv_map_t *m, const char *wname, int *list, unsigned list_size);
int qv_get_lb_worker_list(qv_map_t *m, const char *lb_wname, char ***list,
                          unsigned *num_of_workers);
int qv_get_lb_factor(qv_map_t *m, const char *wname);
int qv_get_distance(qv_map_t *m, const char *wname);
int qv_get_is_sticky_session(qv_map_t *m, const char *wname);
int qv_get_is_sticky_session_force(qv_map_t *m, const char *wname);
const char *qv_get_lb_session_cookie(qv_map_t *m, const char *wname, const char *def);
const char *qv_get_lb_session_path(qv_map_t *m, const char *wname, const char *def);
int qv_get_is_worker_disabled(qv_map_t *m, const char *wname);
int qv_get_is_worker_stopped(qv_map_t *m, const char *wname);
int qv_get_worker_mount_list(qv_map_t *m, const char *wname, char ***list, unsigned *num);
int qv_get_worker_user_list(qv_map_t *m, const char *wname, char ***list, unsigned *num);
int qv_get_worker_good_rating(qv_map_t *m, const char *wname, char ***list, unsigned *num);
int qv_get_worker_bad_rating(qv_map_t *m, const char *wname, char ***list, unsigned *num);
int qv_get_worker_user_case_insensitive(qv_map_t *m, const char *wname);
int qv_get_is_read_only(qv_map_t *m, const char *wname);
const char *qv_get_worker_style_sheet(qv_map_t *m, const char *wname, const char *def);
const char *qv_get_worker_name_space(qv_map_t *m, const char *wname, const char *def);
const char *qv_get_worker_xmlns(qv_map_t *m, const char *wname, const char *def);
const char *qv_get_worker_xml_doctype(qv_map_t *m, const char *wname, const char *def);
const char *qv_get_worker_prop_prefix(qv_map_t *m, const char *wname, const char *def);

// Process-wide default connection-pool size; unset or not positive reads as 1.
int qv_get_worker_def_cache_size(int protocol);
void qv_set_worker_def_cache_size(int protocol, int sz);

// 1: status is listed; -1: its negation is listed; 0: not listed.
int is_http_status_fail(unsigned count, const int *codes, int status);
