// The list and show pages: balancers with their summary and members, protocol workers with
// their configuration and counters, in every output format.
#include <cstring>
#include <ctime>

#include "core/qv_worker.h"
#include "status/qv_status_internal.h"

#include "lb/qv_lb_worker.h"
#include "net/qv_connect.h"
#include "orx/qv_orx_records.h"
#include "orx/qv_orx_state.h"
#include "shm/qv_shm.h"

namespace {

using ull = unsigned long long;

const char *html_text(const char *v) {
    return v && *v ? v : "&nbsp;";
}

char *dump_orx_addr(orx_worker_t *aw, char *buf) {
    if (rd(aw->port) > 0)
        return qv_dump_hinfo(&aw->address, buf);
    strcpy(buf,
           rd(aw->address_seq) == qv_shm_load(aw->shared->address_seq) ? "invalid" : "unresolved");
    return buf;
}

void head_line(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *name, int cmd,
               int read_only, qv_logger_t *l) {
    qv_puts(s, "<hr/><h3>[");
    if (cmd == QV_STATUS_CMD_SHOW)
        qv_puts(s, "S");
    else
        status_write_uri(s, p, "S", QV_STATUS_CMD_SHOW, QV_STATUS_MIME_UNKNOWN, name, "", 0, 0, "",
                         l);
    if (!read_only) {
        qv_puts(s, "|");
        status_write_uri(s, p, "E", QV_STATUS_CMD_EDIT, QV_STATUS_MIME_UNKNOWN, name, "", 0, 0, "",
                         l);
        qv_puts(s, "|");
        status_write_uri(s, p, "R", QV_STATUS_CMD_RESET, QV_STATUS_MIME_UNKNOWN, name, "", 0, 0, "",
                         l);
    }
    qv_puts(s, "]&nbsp;&nbsp;");
    qv_putv(s, "Worker Status for ", name, "</h3>\n", nullptr);
}

void display_worker_orx_conf_details(qv_ws_service_t *s, orx_worker_t *aw, lb_sub_worker_t *sub,
                                     int type, qv_logger_t *) {
    char buf[QV_DUMP_INFO_LEN];
    dump_orx_addr(aw, buf);
    if (sub)
        qv_printf(s,
                  "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td><td>%d</td><td>%d</"
                  "td><td>%d</td><td>%d</td><td>%u</td><td>%u</td><td></td></tr>\n",
                  sub->name, status_worker_type(type), aw->host, buf, rd(aw->cache_timeout),
                  rd(aw->connect_timeout), rd(aw->prepost_timeout), rd(aw->reply_timeout),
                  rd(aw->retries), static_cast<unsigned>(rd(aw->recovery_options)),
                  static_cast<unsigned>(rd(aw->max_packet_size)));
    else
        qv_printf(s,
                  "<tr><td>%s</td><td>%s</td><td>%s</td><td>%d</td><td>%d</td><td>%d</td><td>%d</"
                  "td><td>%d</td><td>%u</td><td>%u</td><td></td></tr>\n",
                  status_worker_type(type), aw->host, buf, rd(aw->cache_timeout),
                  rd(aw->connect_timeout), rd(aw->prepost_timeout), rd(aw->reply_timeout),
                  rd(aw->retries), static_cast<unsigned>(rd(aw->recovery_options)),
                  static_cast<unsigned>(rd(aw->max_packet_size)));
}

// The counters of one protocol worker, alone or as a balancer member.
void display_worker_orx_details(qv_ws_service_t *s, qv_status_endpoint_t *p, orx_worker_t *aw,
                                lb_sub_worker_t *sub, lb_worker_t *lb, int ms_min, int map_count,
                                qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    int mime = status_current_mime(p, l);
    time_t now = qv_status_now();
    qv_shm_orx_worker_t *sh = aw->shared;
    const char *name = lb ? sub->name : aw->name;
    int type = lb ? sub->worker->type : aw->base.type;

    uint64_t used = qv_shm_load(sh->used);
    uint64_t transferred = qv_shm_load(sh->transferred);
    uint64_t read = qv_shm_load(sh->read);
    unsigned errors = lb ? qv_shm_load(sub->shared->errors) : qv_shm_load(sh->errors);
    unsigned client_errors = qv_shm_load(sh->client_errors);
    unsigned reply_timeouts = qv_shm_load(sh->reply_timeouts);
    int busy = qv_shm_load(sh->busy);
    int max_busy = qv_shm_load(sh->max_busy);
    int connected = qv_shm_load(sh->connected);
    qv_shm_time_t last_reset = qv_shm_load(sh->last_reset);
    int reset_age = static_cast<int>(now - last_reset);
    int rs_min = 0, rs_max = 0;
    if (lb && qv_shm_load(sub->shared->state) == QV_LB_STATE_ERROR) {
        rs_min =
            rd(lb->recover_time) - static_cast<int>(now - qv_shm_load(sub->shared->error_time));
        if (rs_min < 0)
            rs_min = 0;
        rs_max = rs_min + rd(lb->maintain_time);
        if (rs_min < ms_min)
            rs_min = ms_min;
    }
    qv_shm_time_t error_time =
        lb ? qv_shm_load(sub->shared->error_time) : qv_shm_load(sh->error_time);
    int error_age = 0;
    char err_time[QV_STATUS_TIME_BUF_SIZE] = "";
    char err_tz[QV_STATUS_TIME_BUF_SIZE] = "";
    if (error_time > 0) {
        error_age = static_cast<int>(now - error_time);
        status_strftime(static_cast<time_t>(error_time), mime, err_time, err_tz, l);
    }
    bool show_error = err_time[0] != '\0';
    char addr[QV_DUMP_INFO_LEN];
    dump_orx_addr(aw, addr);
    const char *activation = lb ? qv_lb_get_activation(sub, l) : nullptr;
    const char *state = lb ? qv_lb_get_state(sub, l) : qv_orx_get_state(aw, l);
    uint64_t lbmult = lb ? rd(sub->lbmult) : 0;
    uint64_t lbvalue = lb ? qv_shm_load(sub->shared->lbvalue) : 0;

    if (mime == QV_STATUS_MIME_HTML) {
        char b1[8], b2[8], b3[8], b4[8];
        const char *tr_rate = "-", *rd_rate = "-";
        int req_rate = -1;
        if (reset_age > 0) {
            req_rate = static_cast<int>(used / static_cast<uint64_t>(reset_age));
            tr_rate = status_strfsize(transferred / static_cast<uint64_t>(reset_age), b2);
            rd_rate = status_strfsize(read / static_cast<uint64_t>(reset_age), b4);
        }
        status_strfsize(transferred, b1);
        status_strfsize(read, b3);
        if (lb)
            qv_printf(
                s,
                "<td>%s</td><td>%s</td><td>%s</td><td>%d</td><td>%d</td><td>%llu</td><td>%llu</"
                "td><td>%llu (%d/sec)</td><td>%u</td><td>%u</td><td>%u</td><td>%s (%s/sec)</"
                "td><td>%s (%s/sec)</td><td>%d</td><td>%d</td><td>%d</td><td>%s</td><td>%s</"
                "td><td>%s</td><td>%d/%d</td><td>%d</td><td>%s</td></tr>\n",
                name, activation, state, rd(sub->distance), rd(sub->lbfactor),
                static_cast<ull>(lbmult), static_cast<ull>(lbvalue), static_cast<ull>(used),
                req_rate, errors, client_errors, reply_timeouts, b1, tr_rate, b3, rd_rate, busy,
                max_busy, connected, sub->route, html_text(sub->redirect), html_text(sub->domain),
                rs_min, rs_max, reset_age, show_error ? err_time : "&nbsp;");
        else
            qv_printf(s,
                      "<tr><td>%s</td><td>%llu (%d/sec)</td><td>%u</td><td>%u</td><td>%u</"
                      "td><td>%s (%s/sec)</td><td>%s (%s/sec)</td><td>%d</td><td>%d</td><td>%d</"
                      "td><td>%d</td><td>%s</td></tr>\n",
                      state, static_cast<ull>(used), req_rate, errors, client_errors,
                      reply_timeouts, b1, tr_rate, b3, rd_rate, busy, max_busy, connected,
                      reset_age, show_error ? err_time : "&nbsp;");
        return;
    }

    if (mime == QV_STATUS_MIME_XML) {
        int off = lb ? 6 : 2;
        qv_print_xml_start_elt(s, w, off, 0, lb ? "member" : "orx");
        int ind = off + 2;
        qv_print_xml_att_string(s, ind, "name", name);
        qv_print_xml_att_string(s, ind, "type", status_worker_type(type));
        qv_print_xml_att_string(s, ind, "host", aw->host);
        qv_print_xml_att_int(s, ind, "port", rd(aw->port));
        qv_print_xml_att_string(s, ind, "address", addr);
        qv_print_xml_att_int(s, ind, "connection_pool_timeout", rd(aw->cache_timeout));
        qv_print_xml_att_int(s, ind, "ping_timeout", rd(aw->ping_timeout));
        qv_print_xml_att_int(s, ind, "connect_timeout", rd(aw->connect_timeout));
        qv_print_xml_att_int(s, ind, "prepost_timeout", rd(aw->prepost_timeout));
        qv_print_xml_att_int(s, ind, "reply_timeout", rd(aw->reply_timeout));
        qv_print_xml_att_int(s, ind, "connection_ping_interval", rd(aw->connection_ping_interval));
        qv_print_xml_att_int(s, ind, "retries", rd(aw->retries));
        qv_print_xml_att_uint(s, ind, "recovery_options",
                              static_cast<unsigned>(rd(aw->recovery_options)));
        qv_print_xml_att_uint(s, ind, "max_packet_size",
                              static_cast<unsigned>(rd(aw->max_packet_size)));
        if (lb) {
            qv_print_xml_att_string(s, ind, "activation", activation);
            qv_print_xml_att_int(s, ind, "lbfactor", rd(sub->lbfactor));
            qv_print_xml_att_string(s, ind, "route", sub->route);
            qv_print_xml_att_string(s, ind, "redirect", sub->redirect);
            qv_print_xml_att_string(s, ind, "domain", sub->domain);
            qv_print_xml_att_int(s, ind, "distance", rd(sub->distance));
            qv_print_xml_att_string(s, ind, "state", state);
            qv_print_xml_att_uint64(s, ind, "lbmult", lbmult);
            qv_print_xml_att_uint64(s, ind, "lbvalue", lbvalue);
            qv_print_xml_att_uint64(s, ind, "elected", used);
            qv_print_xml_att_uint32(s, ind, "errors", errors);
        } else {
            qv_print_xml_att_uint64(s, ind, "used", used);
            qv_print_xml_att_uint32(s, ind, "errors", errors);
        }
        qv_print_xml_att_uint32(s, ind, "client_errors", client_errors);
        qv_print_xml_att_uint32(s, ind, "reply_timeouts", reply_timeouts);
        qv_print_xml_att_uint64(s, ind, "transferred", transferred);
        qv_print_xml_att_uint64(s, ind, "read", read);
        qv_print_xml_att_int(s, ind, "busy", busy);
        qv_print_xml_att_int(s, ind, "max_busy", max_busy);
        qv_print_xml_att_int(s, ind, "connected", connected);
        if (lb) {
            qv_print_xml_att_int(s, ind, "time_to_recover_min", rs_min);
            qv_print_xml_att_int(s, ind, "time_to_recover_max", rs_max);
        } else {
            qv_print_xml_att_int(s, ind, "map_count", map_count);
        }
        qv_print_xml_att_long(s, ind, "last_reset_at", static_cast<long>(last_reset));
        qv_print_xml_att_int(s, ind, "last_reset_ago", reset_age);
        if (show_error) {
            qv_print_xml_att_string(s, ind, "error_time_datetime", err_time);
            qv_print_xml_att_string(s, ind, "error_time_tz", err_tz);
            qv_print_xml_att_int(s, ind, "error_time_unix_seconds", static_cast<int>(error_time));
            qv_print_xml_att_int(s, ind, "error_time_ago", error_age);
        }
        qv_print_xml_stop_elt(s, off, 1);
        return;
    }

    if (mime == QV_STATUS_MIME_TXT) {
        qv_puts(s, lb ? "Member:" : "ORX Worker:");
        qv_printf(s, " name=%s", name);
        qv_printf(s, " type=%s", status_worker_type(type));
        qv_printf(s, " host=%s", aw->host);
        qv_printf(s, " port=%d", rd(aw->port));
        qv_printf(s, " address=%s", addr);
        qv_printf(s, " connection_pool_timeout=%d", rd(aw->cache_timeout));
        qv_printf(s, " ping_timeout=%d", rd(aw->ping_timeout));
        qv_printf(s, " connect_timeout=%d", rd(aw->connect_timeout));
        qv_printf(s, " prepost_timeout=%d", rd(aw->prepost_timeout));
        qv_printf(s, " reply_timeout=%d", rd(aw->reply_timeout));
        qv_printf(s, " retries=%d", rd(aw->retries));
        qv_printf(s, " connection_ping_interval=%d", rd(aw->connection_ping_interval));
        qv_printf(s, " recovery_options=%u", static_cast<unsigned>(rd(aw->recovery_options)));
        qv_printf(s, " max_packet_size=%u", static_cast<unsigned>(rd(aw->max_packet_size)));
        if (lb) {
            qv_printf(s, " activation=%s", activation);
            qv_printf(s, " lbfactor=%d", rd(sub->lbfactor));
            qv_printf(s, " route=\"%s\"", sub->route);
            qv_printf(s, " redirect=\"%s\"", sub->redirect);
            qv_printf(s, " domain=\"%s\"", sub->domain);
            qv_printf(s, " distance=%d", rd(sub->distance));
            qv_printf(s, " state=%s", state);
            qv_printf(s, " lbmult=%llu", static_cast<ull>(lbmult));
            qv_printf(s, " lbvalue=%llu", static_cast<ull>(lbvalue));
            qv_printf(s, " elected=%llu", static_cast<ull>(used));
            qv_printf(s, " errors=%u", errors);
        } else {
            qv_printf(s, " used=%llu", static_cast<ull>(used));
            qv_printf(s, " errors=%u", errors);
        }
        qv_printf(s, " client_errors=%u", client_errors);
        qv_printf(s, " reply_timeouts=%u", reply_timeouts);
        qv_printf(s, " transferred=%llu", static_cast<ull>(transferred));
        qv_printf(s, " read=%llu", static_cast<ull>(read));
        qv_printf(s, " busy=%d", busy);
        qv_printf(s, " max_busy=%d", max_busy);
        qv_printf(s, " connected=%d", connected);
        if (lb) {
            qv_printf(s, " time_to_recover_min=%d", rs_min);
            qv_printf(s, " time_to_recover_max=%d", rs_max);
        } else {
            qv_printf(s, " map_count=%d", map_count);
        }
        qv_printf(s, " last_reset_at=%ld", static_cast<long>(last_reset));
        qv_printf(s, " last_reset_ago=%d", reset_age);
        if (show_error) {
            qv_printf(s, " error_time_datetime=%s", err_time);
            qv_printf(s, " error_time_tz=%s", err_tz);
            qv_printf(s, " error_time_unix_seconds=%d", static_cast<int>(error_time));
            qv_printf(s, " error_time_ago=%d", error_age);
        }
        qv_puts(s, "\n");
        return;
    }

    if (mime == QV_STATUS_MIME_PROP) {
        if (lb)
            qv_print_prop_att_string(s, w, lb->name, "balance_workers", name);
        else
            qv_print_prop_att_string(s, w, name, "list", name);
        qv_print_prop_att_string(s, w, name, "type", status_worker_type(type));
        qv_print_prop_att_string(s, w, name, "host", aw->host);
        qv_print_prop_att_int(s, w, name, "port", rd(aw->port));
        qv_print_prop_att_string(s, w, name, "address", addr);
        qv_print_prop_att_int(s, w, name, "connection_pool_timeout", rd(aw->cache_timeout));
        qv_print_prop_att_int(s, w, name, "ping_timeout", rd(aw->ping_timeout));
        qv_print_prop_att_int(s, w, name, "connect_timeout", rd(aw->connect_timeout));
        qv_print_prop_att_int(s, w, name, "prepost_timeout", rd(aw->prepost_timeout));
        qv_print_prop_att_int(s, w, name, "reply_timeout", rd(aw->reply_timeout));
        qv_print_prop_att_int(s, w, name, "retries", rd(aw->retries));
        qv_print_prop_att_int(s, w, name, "connection_ping_interval",
                              rd(aw->connection_ping_interval));
        qv_print_prop_att_uint(s, w, name, "recovery_options",
                               static_cast<unsigned>(rd(aw->recovery_options)));
        qv_print_prop_att_uint(s, w, name, "max_packet_size",
                               static_cast<unsigned>(rd(aw->max_packet_size)));
        if (lb) {
            qv_print_prop_att_string(s, w, name, "activation", activation);
            qv_print_prop_att_int(s, w, name, "lbfactor", rd(sub->lbfactor));
            qv_print_prop_att_string(s, w, name, "route", sub->route);
            qv_print_prop_att_string(s, w, name, "redirect", sub->redirect);
            qv_print_prop_att_string(s, w, name, "domain", sub->domain);
            qv_print_prop_att_int(s, w, name, "distance", rd(sub->distance));
            qv_print_prop_att_string(s, w, name, "state", state);
            qv_print_prop_att_uint64(s, w, name, "lbmult", lbmult);
            qv_print_prop_att_uint64(s, w, name, "lbvalue", lbvalue);
            qv_print_prop_att_uint64(s, w, name, "elected", used);
            qv_print_prop_att_uint32(s, w, name, "errors", errors);
        } else {
            qv_print_prop_att_uint64(s, w, name, "used", used);
            qv_print_prop_att_uint32(s, w, name, "errors", errors);
        }
        qv_print_prop_att_uint32(s, w, name, "client_errors", client_errors);
        qv_print_prop_att_uint32(s, w, name, "reply_timeouts", reply_timeouts);
        qv_print_prop_att_uint64(s, w, name, "transferred", transferred);
        qv_print_prop_att_uint64(s, w, name, "read", read);
        qv_print_prop_att_int(s, w, name, "busy", busy);
        qv_print_prop_att_int(s, w, name, "max_busy", max_busy);
        qv_print_prop_att_int(s, w, name, "connected", connected);
        if (lb) {
            qv_print_prop_att_int(s, w, name, "time_to_recover_min", rs_min);
            qv_print_prop_att_int(s, w, name, "time_to_recover_max", rs_max);
        } else {
            qv_print_prop_att_int(s, w, name, "map_count", map_count);
        }
        qv_print_prop_att_long(s, w, name, "last_reset_at", static_cast<long>(last_reset));
        qv_print_prop_att_int(s, w, name, "last_reset_ago", reset_age);
        if (show_error) {
            qv_print_prop_att_string(s, w, name, "error_time_datetime", err_time);
            qv_print_prop_att_string(s, w, name, "error_time_tz", err_tz);
            qv_print_prop_att_int(s, w, name, "error_time_unix_seconds",
                                  static_cast<int>(error_time));
            qv_print_prop_att_int(s, w, name, "error_time_ago", error_age);
        }
    }
}

void display_worker_orx(qv_ws_service_t *s, qv_status_endpoint_t *p, orx_worker_t *aw,
                        qv_logger_t *l) {
    int cmd = status_current_cmd(p, l);
    int mime = status_current_mime(p, l);
    bool hide_conf = status_current_opt(p, l) & QV_STATUS_OPT_HIDE_ORX_CONF;
    int read_only = status_is_read_only(p, l);
    if (rd(aw->config_seq) != qv_shm_load(aw->shared->h.sequence))
        qv_orx_pull(aw, QV_FALSE, l);
    int map_count = count_maps(s, aw->name, l);
    if (mime == QV_STATUS_MIME_HTML) {
        head_line(s, p, aw->name, cmd, read_only, l);
        if (hide_conf) {
            qv_puts(s, "<p>\n");
            status_write_uri(s, p, "Show ORX Configuration",
                             cmd == QV_STATUS_CMD_SHOW ? QV_STATUS_CMD_SHOW : QV_STATUS_CMD_LIST,
                             QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, 0,
                             QV_STATUS_OPT_HIDE_ORX_CONF, "", l);
            qv_puts(s, "</p>\n");
        } else {
            qv_puts(s,
                    "<table><tr><th>Type</th><th>Hostname</th><th>Address:Port</th><th>Connection "
                    "Pool Timeout</th><th>Connect Timeout</th><th>Prepost Timeout</th><th>Reply "
                    "Timeout</th><th>Retries</th><th>Recovery Options</th><th>Max Packet "
                    "Size</th><th>\n");
            qv_puts(s, "[");
            status_write_uri(s, p, "Hide", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr,
                             nullptr, QV_STATUS_OPT_HIDE_ORX_CONF, 0, nullptr, l);
            qv_puts(s, "]</td></tr>");
            display_worker_orx_conf_details(s, aw, nullptr, aw->base.type, l);
            qv_puts(s, "</table>\n<br/>\n");
        }
        qv_puts(s,
                "<table><tr><th>State</th><th>Acc</th><th>Err</th><th>CE</th><th>RE</th><th>Wr</"
                "th><th>Rd</th><th>Busy</th><th>Max</th><th>Con</th><th>LR</th><th>LE</th></tr>\n");
    }
    display_worker_orx_details(s, p, aw, nullptr, nullptr, 0, map_count, l);
    if (mime == QV_STATUS_MIME_HTML)
        qv_puts(s, "</table>\n");
    // Every format lists the rules, as the balancer view does: scripts need them as well.
    display_maps(s, p, aw->name, l);
}

void display_worker_lb(qv_ws_service_t *s, qv_status_endpoint_t *p, lb_worker_t *lb,
                       lb_sub_worker_t *swr, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    int cmd = status_current_cmd(p, l);
    bool single = cmd == QV_STATUS_CMD_SHOW;
    int view_cmd = single ? QV_STATUS_CMD_SHOW : QV_STATUS_CMD_LIST;
    int mime = status_current_mime(p, l);
    unsigned opt = status_current_opt(p, l);
    bool hide_members = opt & QV_STATUS_OPT_HIDE_MEMBERS;
    bool hide_lb_conf = opt & QV_STATUS_OPT_HIDE_LB_CONF;
    bool hide_lb_summary = opt & QV_STATUS_OPT_HIDE_LB_SUMMARY;
    bool hide_orx_conf = opt & QV_STATUS_OPT_HIDE_ORX_CONF;
    int read_only = status_is_read_only(p, l);
    time_t now = qv_status_now();

    if (rd(lb->sequence) != qv_shm_load(lb->shared->h.sequence))
        qv_lb_pull(lb, QV_FALSE, l);
    int good = 0, degraded = 0, bad = 0;
    for (unsigned i = 0; i < lb->member_count; i++) {
        int r = status_rate(&lb->members[i], w, l);
        if (r > 0)
            good++;
        else if (r < 0)
            bad++;
        else
            degraded++;
    }
    int map_count = count_maps(s, lb->name, l);
    int ms_min =
        rd(lb->maintain_time) - static_cast<int>(now - qv_shm_load(lb->shared->last_maintained));
    int ms_max = rd(lb->maintain_time) + ms_min;
    ms_min -= 2;
    if (ms_min < 0)
        ms_min = 0;
    if (ms_max < 0)
        ms_max = 0;
    int busy = qv_shm_load(lb->shared->busy);
    int max_busy = qv_shm_load(lb->shared->max_busy);
    qv_shm_time_t last_reset = qv_shm_load(lb->shared->last_reset);
    int reset_age = static_cast<int>(now - last_reset);
    const char *method = qv_lb_get_method(lb, l);
    const char *lock = qv_lb_get_lock(lb, l);

    if (mime == QV_STATUS_MIME_HTML) {
        head_line(s, p, lb->name, cmd, read_only, l);
        bool first = true;
        auto show_link = [&](bool cond, const char *text, unsigned bit) {
            if (!cond)
                return;
            qv_puts(s, first ? "<p>\n" : "&nbsp;&nbsp;|&nbsp;&nbsp;");
            first = false;
            status_write_uri(s, p, text, view_cmd, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, 0, bit,
                             "", l);
        };
        show_link(hide_lb_conf, "Show LB Configuration", QV_STATUS_OPT_HIDE_LB_CONF);
        show_link(hide_lb_summary, "Show LB Summary", QV_STATUS_OPT_HIDE_LB_SUMMARY);
        show_link(!hide_members && hide_orx_conf, "Show ORX Configuration",
                  QV_STATUS_OPT_HIDE_ORX_CONF);
        show_link(hide_members, "Show Balancer Members", QV_STATUS_OPT_HIDE_MEMBERS);
        if (!first)
            qv_puts(s, "</p>\n");
        if (!hide_lb_conf) {
            qv_puts(s,
                    "<table><tr><th>Type</th><th>Sticky Sessions</th><th>Force Sticky "
                    "Sessions</th><th>Retries</th><th>LB Method</th><th>Locking</th><th>Recover "
                    "Wait Time</th><th>Error Escalation Time</th><th>Max Reply "
                    "Timeouts</th><th>\n");
            qv_puts(s, "[");
            status_write_uri(s, p, "Hide", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr,
                             nullptr, QV_STATUS_OPT_HIDE_LB_CONF, 0, nullptr, l);
            qv_puts(s, "]</th></tr>");
            qv_printf(
                s,
                "<tr><td>%s</td><td>%s</td><td>%s</td><td>%d</td><td>%s</td><td>%s</td><td>%d</"
                "td><td>%d</td><td>%d</td><td></td></tr>\n",
                "lb", qv_get_bool(rd(lb->sticky_session)),
                qv_get_bool(rd(lb->sticky_session_force)), rd(lb->retries), method, lock,
                rd(lb->recover_time), rd(lb->error_escalation_time), rd(lb->max_reply_timeouts));
            qv_puts(s, "</table>\n<br/>\n");
        }
        if (!hide_lb_summary) {
            qv_puts(s,
                    "<table><tr><th>Good</th><th>Degraded</th><th>Bad/Stopped</th><th>Busy</"
                    "th><th>Max Busy</th><th>Next Maintenance</th><th>Last Reset</th><th>[");
            status_write_uri(s, p, "Hide", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr,
                             nullptr, QV_STATUS_OPT_HIDE_LB_SUMMARY, 0, nullptr, l);
            qv_puts(s, "]</th></tr>\n<tr>");
            qv_printf(s, "<td>%d</td>", good);
            qv_printf(s, "<td>%d</td>", degraded);
            qv_printf(s, "<td>%d</td>", bad);
            qv_printf(s, "<td>%d</td>", busy);
            qv_printf(s, "<td>%d</td>", max_busy);
            qv_printf(s, "<td>%d/%d</td>", ms_min, ms_max);
            qv_printf(s, "<td>%d</td>", reset_age);
            qv_puts(s, "<td></td></tr>\n</table>\n\n");
        }
    } else if (mime == QV_STATUS_MIME_XML) {
        qv_print_xml_start_elt(s, w, 2, 0, "balancer");
        qv_print_xml_att_string(s, 4, "name", lb->name);
        qv_print_xml_att_string(s, 4, "type", "lb");
        qv_print_xml_att_string(s, 4, "sticky_session", qv_get_bool(rd(lb->sticky_session)));
        qv_print_xml_att_string(s, 4, "sticky_session_force",
                                qv_get_bool(rd(lb->sticky_session_force)));
        qv_print_xml_att_int(s, 4, "retries", rd(lb->retries));
        qv_print_xml_att_int(s, 4, "recover_time", rd(lb->recover_time));
        qv_print_xml_att_int(s, 4, "error_escalation_time", rd(lb->error_escalation_time));
        qv_print_xml_att_int(s, 4, "max_reply_timeouts", rd(lb->max_reply_timeouts));
        qv_print_xml_att_string(s, 4, "method", method);
        qv_print_xml_att_string(s, 4, "lock", lock);
        qv_print_xml_att_int(s, 4, "member_count", static_cast<int>(lb->member_count));
        qv_print_xml_att_int(s, 4, "good", good);
        qv_print_xml_att_int(s, 4, "degraded", degraded);
        qv_print_xml_att_int(s, 4, "bad", bad);
        qv_print_xml_att_int(s, 4, "busy", busy);
        qv_print_xml_att_int(s, 4, "max_busy", max_busy);
        qv_print_xml_att_int(s, 4, "map_count", map_count);
        qv_print_xml_att_int(s, 4, "time_to_maintenance_min", ms_min);
        qv_print_xml_att_int(s, 4, "time_to_maintenance_max", ms_max);
        qv_print_xml_att_long(s, 4, "last_reset_at", static_cast<long>(last_reset));
        qv_print_xml_att_int(s, 4, "last_reset_ago", reset_age);
        qv_print_xml_stop_elt(s, 2, 0);
    } else if (mime == QV_STATUS_MIME_TXT) {
        qv_puts(s, "Balancer Worker:");
        qv_printf(s, " name=%s", lb->name);
        qv_printf(s, " type=%s", "lb");
        qv_printf(s, " sticky_session=%s", qv_get_bool(rd(lb->sticky_session)));
        qv_printf(s, " sticky_session_force=%s", qv_get_bool(rd(lb->sticky_session_force)));
        qv_printf(s, " retries=%d", rd(lb->retries));
        qv_printf(s, " recover_time=%d", rd(lb->recover_time));
        qv_printf(s, " error_escalation_time=%d", rd(lb->error_escalation_time));
        qv_printf(s, " max_reply_timeouts=%d", rd(lb->max_reply_timeouts));
        qv_printf(s, " method=%s", method);
        qv_printf(s, " lock=%s", lock);
        qv_printf(s, " member_count=%d", static_cast<int>(lb->member_count));
        qv_printf(s, " good=%d", good);
        qv_printf(s, " degraded=%d", degraded);
        qv_printf(s, " bad=%d", bad);
        qv_printf(s, " busy=%d", busy);
        qv_printf(s, " max_busy=%d", max_busy);
        qv_printf(s, " map_count=%d", map_count);
        qv_printf(s, " time_to_maintenance_min=%d", ms_min);
        qv_printf(s, " time_to_maintenance_max=%d", ms_max);
        qv_printf(s, " last_reset_at=%ld", static_cast<long>(last_reset));
        qv_printf(s, " last_reset_ago=%d", reset_age);
        qv_puts(s, "\n");
    } else if (mime == QV_STATUS_MIME_PROP) {
        const char *n = lb->name;
        qv_print_prop_att_string(s, w, nullptr, "list", n);
        qv_print_prop_att_string(s, w, n, "type", "lb");
        qv_print_prop_att_string(s, w, n, "sticky_session", qv_get_bool(rd(lb->sticky_session)));
        qv_print_prop_att_string(s, w, n, "sticky_session_force",
                                 qv_get_bool(rd(lb->sticky_session_force)));
        qv_print_prop_att_int(s, w, n, "retries", rd(lb->retries));
        qv_print_prop_att_int(s, w, n, "recover_time", rd(lb->recover_time));
        qv_print_prop_att_int(s, w, n, "error_escalation_time", rd(lb->error_escalation_time));
        qv_print_prop_att_int(s, w, n, "max_reply_timeouts", rd(lb->max_reply_timeouts));
        qv_print_prop_att_string(s, w, n, "method", method);
        qv_print_prop_att_string(s, w, n, "lock", lock);
        qv_print_prop_att_int(s, w, n, "member_count", static_cast<int>(lb->member_count));
        qv_print_prop_att_int(s, w, n, "good", good);
        qv_print_prop_att_int(s, w, n, "degraded", degraded);
        qv_print_prop_att_int(s, w, n, "bad", bad);
        qv_print_prop_att_int(s, w, n, "busy", busy);
        qv_print_prop_att_int(s, w, n, "max_busy", max_busy);
        qv_print_prop_att_int(s, w, n, "map_count", map_count);
        qv_print_prop_att_int(s, w, n, "time_to_maintenance_min", ms_min);
        qv_print_prop_att_int(s, w, n, "time_to_maintenance_max", ms_max);
        qv_print_prop_att_long(s, w, n, "last_reset_at", static_cast<long>(last_reset));
        qv_print_prop_att_int(s, w, n, "last_reset_ago", reset_age);
    }

    if (!hide_members) {
        if (mime == QV_STATUS_MIME_HTML) {
            qv_puts(s, "<h4>Balancer Members [");
            if (swr) {
                status_write_uri(s, p, "Show All Members", QV_STATUS_CMD_SHOW,
                                 QV_STATUS_MIME_UNKNOWN, lb->name, "", 0, 0, "", l);
                qv_puts(s, "]&nbsp;&nbsp;[");
            }
            status_write_uri(s, p, "Hide", view_cmd, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr,
                             QV_STATUS_OPT_HIDE_MEMBERS, 0, nullptr, l);
            qv_puts(s, "]</h4>\n");
            if (!hide_orx_conf) {
                qv_puts(s,
                        "<table><tr><th>Name</th><th>Type</th><th>Hostname</th><th>Address:Port</"
                        "th><th>Connection Pool Timeout</th><th>Connect Timeout</th><th>Prepost "
                        "Timeout</th><th>Reply Timeout</th><th>Retries</th><th>Recovery "
                        "Options</th><th>Max Packet Size</th><th>\n");
                qv_puts(s, "[");
                status_write_uri(s, p, "Hide", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN,
                                 nullptr, nullptr, QV_STATUS_OPT_HIDE_ORX_CONF, 0, nullptr, l);
                qv_puts(s, "]</td></tr>");
                for (unsigned i = 0; i < lb->member_count; i++) {
                    lb_sub_worker_t *wr = &lb->members[i];
                    if (swr && swr != wr)
                        continue;
                    if (orx_worker_t *aw = orx_of(wr->worker))
                        display_worker_orx_conf_details(s, aw, wr, wr->worker->type, l);
                }
                qv_puts(s, "</table>\n<br/>\n");
            }
            qv_puts(s,
                    "<table><tr><th>&nbsp;</th><th>Name</th><th>Act</th><th>State</th><th>D</"
                    "th><th>F</th><th>M</th><th>V</th><th>Acc</th><th>Err</th><th>CE</th><th>RE</"
                    "th><th>Wr</th><th>Rd</th><th>Busy</th><th>Max</th><th>Con</th><th>Route</"
                    "th><th>RR</th><th>Cd</th><th>Rs</th><th>LR</th><th>LE</th></tr>\n");
        }
        for (unsigned i = 0; i < lb->member_count; i++) {
            lb_sub_worker_t *wr = &lb->members[i];
            if (swr && swr != wr)
                continue;
            orx_worker_t *aw = orx_of(wr->worker);
            if (!aw)
                continue;
            if (mime == QV_STATUS_MIME_HTML) {
                qv_puts(s, "<tr>\n<td>[");
                if (swr)
                    qv_puts(s, "S");
                else
                    status_write_uri(s, p, "S", QV_STATUS_CMD_SHOW, QV_STATUS_MIME_UNKNOWN,
                                     lb->name, wr->name, 0, 0, "", l);
                if (!read_only) {
                    qv_puts(s, "|");
                    status_write_uri(s, p, "E", QV_STATUS_CMD_EDIT, QV_STATUS_MIME_UNKNOWN,
                                     lb->name, wr->name, 0, 0, "", l);
                    qv_puts(s, "|");
                    status_write_uri(s, p, "R", QV_STATUS_CMD_RESET, QV_STATUS_MIME_UNKNOWN,
                                     lb->name, wr->name, 0, 0, "", l);
                    if (qv_shm_load(wr->shared->state) == QV_LB_STATE_ERROR) {
                        qv_puts(s, "|");
                        status_write_uri(s, p, "T", QV_STATUS_CMD_RECOVER, QV_STATUS_MIME_UNKNOWN,
                                         lb->name, wr->name, 0, 0, "", l);
                    }
                }
                qv_puts(s, "]");
                qv_puts(s, "&nbsp;</td>");
            }
            display_worker_orx_details(s, p, aw, wr, lb, ms_min, 0, l);
        }
        if (mime == QV_STATUS_MIME_HTML) {
            qv_puts(s, "</table><br/>\n");
            if (!read_only) {
                const char *cur_cmd;
                status_start_form(s, p, "get", QV_STATUS_CMD_EDIT, nullptr);
                qv_printf(s, "<input type=\"hidden\" name=\"%s\" value=\"%s\"/>\n", "w", lb->name);
                if (status_get_string(p, "cmd", nullptr, &cur_cmd, l) && cur_cmd)
                    qv_printf(s, "<input type=\"hidden\" name=\"%s\" value=\"%s\"/>\n", "from",
                              cur_cmd);
                qv_puts(s, "<table><tr><td><b>E</b>dit this attribute for all members:</td><td>");
                qv_putv(s, "<select name=\"", "att", "\" size=\"1\">\n", nullptr);
                for (const auto &a : all_member_attributes)
                    qv_putv(s, "<option value=\"", a.code, "\">", a.label, "</option>\n", nullptr);
                qv_puts(s,
                        "</select></td><td><input type=\"submit\" "
                        "value=\"Go\"/></tr></table></form>\n");
            }
        }
    }
    display_maps(s, p, lb->name, l);
    if (mime == QV_STATUS_MIME_XML)
        qv_print_xml_close_elt(s, w, 2, "balancer");
}

void display_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *jw,
                    lb_sub_worker_t *swr, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    if (jw->type == QV_LB_WORKER_TYPE) {
        lb_worker_t *lb = static_cast<lb_worker_t *>(jw->private_data);
        if (!lb) {
            qv_log(l, QV_LOG_WARNING, "Status worker '%s' lb worker is (null)", w->name);
            return;
        }
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' %s lb worker '%s'", w->name, "displaying",
                   lb->name);
        display_worker_lb(s, p, lb, swr, l);
    } else if (is_orx(jw)) {
        orx_worker_t *aw = orx_of(jw);
        if (!aw) {
            qv_log(l, QV_LOG_WARNING, "Status worker '%s' aw worker is (null)", w->name);
            return;
        }
        if (QV_IS_DEBUG_LEVEL(l))
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' %s orx worker '%s'", w->name, "displaying",
                   aw->name);
        display_worker_orx(s, p, aw, l);
    } else if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' worker type not implemented", w->name);
    }
}

qv_worker_t *find_listed(qv_status_worker_t *w, const char *name, qv_logger_t *l) {
    qv_worker_t *jw = wc_get_worker_for_name(name, l);
    if (!jw)
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' could not find worker '%s'", w->name, name);
    return jw;
}

void list_workers_type(qv_ws_service_t *s, qv_status_endpoint_t *p, bool list_lb, int count,
                       qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    int mime = status_current_mime(p, l);
    unsigned bit = list_lb ? QV_STATUS_OPT_HIDE_LB_WORKERS : QV_STATUS_OPT_HIDE_ORX_WORKERS;
    if (status_current_opt(p, l) & bit) {
        if (mime == QV_STATUS_MIME_HTML) {
            qv_puts(s, "<p>\n");
            status_write_uri(s, p, list_lb ? "Show Load Balancing Workers" : "Show ORX Workers",
                             QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, 0,
                             bit, nullptr, l);
            qv_puts(s, "</p>\n");
        }
        return;
    }
    const char *suffix = count >= 2 ? "s" : "";
    if (mime == QV_STATUS_MIME_XML) {
        qv_print_xml_start_elt(s, w, 0, 0, list_lb ? "balancers" : "orx_workers");
        qv_print_xml_att_int(s, 2, "count", count);
        qv_print_xml_stop_elt(s, 0, 0);
    } else if (mime == QV_STATUS_MIME_TXT) {
        qv_printf(s, list_lb ? "Balancer Workers: count=%d\n" : "ORX Workers: count=%d\n", count);
    } else if (mime == QV_STATUS_MIME_PROP) {
        qv_print_prop_att_int(s, w, nullptr, list_lb ? "lb_count" : "orx_count", count);
    } else if (mime == QV_STATUS_MIME_HTML) {
        qv_printf(s,
                  list_lb ? "<hr/><h2>Listing Load Balancing Worker%s (%d Worker%s) ["
                          : "<hr/><h2>Listing ORX Worker%s (%d Worker%s) [",
                  suffix, count, suffix);
        status_write_uri(s, p, "Hide", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr,
                         nullptr, bit, 0, nullptr, l);
        qv_puts(s, "]</h2>\n");
    }
    qv_worker_env_t *env = w->env;
    for (unsigned i = 0; env && env->worker_names && i < env->worker_count; i++) {
        const char *name = env->worker_names[i];
        if (!name)
            continue;
        qv_worker_t *jw = find_listed(w, name, l);
        if (!jw)
            continue;
        if ((jw->type == QV_LB_WORKER_TYPE) == list_lb)
            display_worker(s, p, jw, nullptr, l);
    }
    if (mime == QV_STATUS_MIME_XML)
        qv_print_xml_close_elt(s, w, 0, list_lb ? "balancers" : "orx_workers");
}

}  // namespace

int list_workers(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    qv_status_worker_t *w = p->worker;
    int lb_count = 0, orx_count = 0;
    qv_worker_env_t *env = w->env;
    for (unsigned i = 0; env && env->worker_names && i < env->worker_count; i++) {
        const char *name = env->worker_names[i];
        if (!name)
            continue;
        qv_worker_t *jw = find_listed(w, name, l);
        if (!jw)
            continue;
        if (jw->type == QV_LB_WORKER_TYPE)
            lb_count++;
        else if (is_orx(jw))
            orx_count++;
    }
    if (lb_count)
        list_workers_type(s, p, true, lb_count, l);
    if (orx_count)
        list_workers_type(s, p, false, orx_count, l);
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}

int show_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_ENTER(l);
    const char *worker;
    const char *sub_worker;
    qv_worker_t *jw = nullptr;
    lb_sub_worker_t *swr = nullptr;
    if (!fetch_worker_and_sub_worker(p, "showing", &worker, &sub_worker, l) ||
        !search_worker(s, p, &jw, worker, l)) {
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    if (sub_worker && *sub_worker &&
        !search_sub_worker(s, p, jw, worker, &swr, sub_worker, nullptr, l)) {
        QV_TRACE_EXIT(l);
        return QV_FALSE;
    }
    display_worker(s, p, jw, swr, l);
    QV_TRACE_EXIT(l);
    return QV_TRUE;
}
