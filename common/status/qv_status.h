// The status manager: a worker that serves its own management pages (list, show, edit,
// update, reset, recover, dump, version) in HTML, XML, text and properties form.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/qv_log.h"
#include "core/qv_map.h"
#include "core/qv_pool.h"
#include "core/qv_service.h"

struct qv_uri_map_t;
struct lb_worker_t;
struct lb_sub_worker_t;

#define QV_STATUS_POOL_SIZE 2048
#define QV_STATUS_VERSION "tarnel/1.2.31 (1026297)"
#define QV_STATUS_DEF_XMLNS "xmlns:qv=\"http://tarnel.invalid/ns/status\""
#define QV_STATUS_DEF_GOOD_MASK 0x0000000Fu
#define QV_STATUS_DEF_BAD_MASK 0x00FF1010u
#define QV_STATUS_PRINTF_SIZE 8192
#define QV_STATUS_TIME_BUF_SIZE 80
#define QV_STATUS_MSG_SIZE 512
// The largest form body a POST may carry.
#define QV_STATUS_BODY_MAX 65536
// A request header scripts send instead of the console's token; a browser cannot send it to
// another site without that site's consent (a preflight), so it proves the request is no
// cross-site one.
#define QV_STATUS_SCRIPT_HEADER "X-Tarnel-Console"
#define QV_STATUS_TOKEN_PARAM "tok"

// Command codes (cmd_type).
#define QV_STATUS_CMD_UNKNOWN 0
#define QV_STATUS_CMD_LIST 1
#define QV_STATUS_CMD_SHOW 2
#define QV_STATUS_CMD_EDIT 3
#define QV_STATUS_CMD_UPDATE 4
#define QV_STATUS_CMD_RESET 5
#define QV_STATUS_CMD_VERSION 6
#define QV_STATUS_CMD_RECOVER 7
#define QV_STATUS_CMD_DUMP 8
#define QV_STATUS_CMD_MAX QV_STATUS_CMD_DUMP

// Command property bits.
#define QV_STATUS_CMD_PROP_NEEDS_WORKER 0x001
#define QV_STATUS_CMD_PROP_READ_ONLY_OK 0x002
#define QV_STATUS_CMD_PROP_SERVER_INFO 0x004
#define QV_STATUS_CMD_PROP_REFRESH 0x008
#define QV_STATUS_CMD_PROP_BACK_LINK 0x010
#define QV_STATUS_CMD_PROP_BACK_TO_LIST 0x020
#define QV_STATUS_CMD_PROP_FORMAT_CHOICE 0x040
#define QV_STATUS_CMD_PROP_RW_SWITCH 0x080
#define QV_STATUS_CMD_PROP_DUMP_LINK 0x100
#define QV_STATUS_CMD_PROP_ACTION_LEGEND 0x200
#define QV_STATUS_CMD_PROP_LEGEND 0x400
#define QV_STATUS_CMD_PROP_WILDCARD_OK 0x800

// Format codes (mime_type).
#define QV_STATUS_MIME_UNKNOWN 0
#define QV_STATUS_MIME_HTML 1
#define QV_STATUS_MIME_XML 2
#define QV_STATUS_MIME_TXT 3
#define QV_STATUS_MIME_PROP 4
// Rendered as XML and converted: the same records and values in JSON.
#define QV_STATUS_MIME_JSON 5
#define QV_STATUS_MIME_MAX QV_STATUS_MIME_JSON

// Display option bits carried by "opt".
#define QV_STATUS_OPT_HIDE_MEMBERS 0x001
#define QV_STATUS_OPT_HIDE_MAPS 0x002
#define QV_STATUS_OPT_HIDE_LEGEND 0x004
#define QV_STATUS_OPT_HIDE_LB_WORKERS 0x008
#define QV_STATUS_OPT_HIDE_ORX_WORKERS 0x010
#define QV_STATUS_OPT_READ_ONLY 0x020
#define QV_STATUS_OPT_HIDE_LB_CONF 0x040
#define QV_STATUS_OPT_HIDE_LB_SUMMARY 0x080
#define QV_STATUS_OPT_HIDE_ORX_CONF 0x100

extern const char *const cmd_type[];
extern const char *const mime_type[];
extern const char *const headers_names[];

struct qv_status_worker_t {
    qv_pool_t pool;
    alignas(8) char pool_buf[QV_STATUS_POOL_SIZE];
    const char *name;
    const char *css;
    const char *ns;
    const char *xmlns;
    const char *doctype;
    const char *prefix;
    int read_only;
    char **users;
    unsigned num_users;
    int user_case_insensitive;
    uint32_t good_mask;
    uint32_t bad_mask;
    // Changes need the console's token or the script header (key csrf_check, on by default).
    int csrf_check;
    // Random at start-up; the token of a user is derived from it.
    char token_key[33];
    qv_worker_t worker;
    qv_worker_env_t *env;
};

struct qv_status_endpoint_t {
    qv_status_worker_t *worker;
    char *query_string;
    qv_map_t *req_params;
    const char *msg;
    // The answer's HTTP status when the request fails.
    int http_status;
    char token[33];
    // The token a POSTed form carried in its body (a token in the query does not count).
    const char *form_token;
    // Allows the page's one script (Content-Security-Policy); fresh for every answer.
    char nonce[33];
    qv_endpoint_t endpoint;
    // Room for the messages that name a worker, a member or an address.
    char msg_buf[QV_STATUS_MSG_SIZE];
};

int status_worker_factory(qv_worker_t **w, const char *name, qv_logger_t *l);

// Request grammar and lookups.
int status_parse_uri(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l);
int status_get_string(qv_status_endpoint_t *p, const char *param, const char *def,
                      const char **result, qv_logger_t *l);
int status_get_int(qv_status_endpoint_t *p, const char *param, int def, qv_logger_t *l);
int status_get_bool(qv_status_endpoint_t *p, const char *param, int def, qv_logger_t *l);
int status_cmd_int(const char *cmd);
const char *status_cmd_text(int cmd);
int status_cmd_props(int cmd);
int status_mime_int(const char *mime);
const char *status_mime_text(int mime);
int check_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, uint32_t allow_wildchars,
                 qv_logger_t *l);
int fetch_worker_and_sub_worker(qv_status_endpoint_t *p, const char *operation, const char **worker,
                                const char **sub_worker, qv_logger_t *l);
int search_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t **jwp,
                  const char *worker, qv_logger_t *l);
// idx null: exact name; otherwise a wildcard search from *idx, which is moved past a match.
int search_sub_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *jw,
                      const char *worker, lb_sub_worker_t **wrp, const char *sub_worker,
                      unsigned int *idx, qv_logger_t *l);
int check_valid_lb(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *jw, const char *worker,
                   lb_worker_t **lbp, int implemented, qv_logger_t *l);

// Text, XML and properties writers; all output of a request goes through these.
int qv_puts(qv_ws_service_t *s, const char *str);
int qv_putv(qv_ws_service_t *s, ...);
int qv_printf(qv_ws_service_t *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int qv_print_xml_start_elt(qv_ws_service_t *s, qv_status_worker_t *w, int indentation,
                           int close_tag, const char *name);
int qv_print_xml_stop_elt(qv_ws_service_t *s, int indentation, int close_tag);
int qv_print_xml_close_elt(qv_ws_service_t *s, qv_status_worker_t *w, int indentation,
                           const char *name);
int qv_print_xml_att_string(qv_ws_service_t *s, int indentation, const char *key,
                            const char *value);
// "True" or "False", as the other formats write a boolean.
int qv_print_xml_att_bool(qv_ws_service_t *s, int indentation, const char *key, bool value);
int qv_print_xml_att_int(qv_ws_service_t *s, int indentation, const char *key, int value);
int qv_print_xml_att_uint(qv_ws_service_t *s, int indentation, const char *key, unsigned value);
int qv_print_xml_att_long(qv_ws_service_t *s, int indentation, const char *key, long value);
int qv_print_xml_att_uint32(qv_ws_service_t *s, int indentation, const char *key, uint32_t value);
int qv_print_xml_att_uint64(qv_ws_service_t *s, int indentation, const char *key, uint64_t value);
int qv_print_prop_att_string(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                             const char *key, const char *value);
int qv_print_prop_att_int(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                          const char *key, int value);
int qv_print_prop_att_uint(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                           const char *key, unsigned value);
int qv_print_prop_att_long(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                           const char *key, long value);
int qv_print_prop_att_uint32(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                             const char *key, uint32_t value);
int qv_print_prop_att_uint64(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                             const char *key, uint64_t value);
int qv_print_prop_item_int(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                           const char *list, int num, const char *key, int value);
int qv_print_prop_item_string(qv_ws_service_t *s, qv_status_worker_t *w, const char *name,
                              const char *list, int num, const char *key, const char *value);

// Value formatting.
char *status_strfsize(uint64_t size, char *buf);
int status_strftime(time_t clock, int mime, char *buf_time, char *buf_tz, qv_logger_t *l);
uint32_t status_get_single_rating(const char rating, qv_logger_t *l);
uint32_t status_get_rating(const char *rating, qv_logger_t *l);
int status_rate(lb_sub_worker_t *wr, qv_status_worker_t *w, qv_logger_t *l);
const char *status_worker_type(int t);

// HTML helpers that carry the current request parameters along.
void status_start_form(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *method, int cmd,
                       const char *overwrite);
void status_write_uri(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *text, int cmd,
                      int mime, const char *worker, const char *sub_worker, unsigned add_options,
                      unsigned rm_options, const char *attribute, qv_logger_t *l);

// Command handlers.
int list_workers(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l);
int show_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l);
int edit_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l);
int update_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l);
int reset_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l);
int recover_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l);
int dump_config(qv_ws_service_t *s, qv_status_endpoint_t *p, int mime, qv_logger_t *l);
int display_legend(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l);
void write_html_refresh_response(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l);

// URI mappings of a worker.
int count_map(qv_uri_map_t *uw_map, const char *worker, qv_logger_t *l);
int count_maps(qv_ws_service_t *s, const char *worker, qv_logger_t *l);
void display_maps(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *worker, qv_logger_t *l);
void display_map(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_uri_map_t *uw_map,
                 const char *worker, const char *server_name, int *count_ptr, int mime,
                 qv_logger_t *l);
