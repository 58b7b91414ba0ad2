// URI mappings of a worker, the configuration dump and the legend of the status pages.
#include <cstring>

#include "status/qv_status_internal.h"

#include "core/qv_result.h"
#include "urimap/qv_uri_worker_map.h"

namespace {

// A rule counts for a worker when it names that worker exactly or names "*", which stands for
// every worker; a rule with a null worker belongs to none. The worker argument goes straight to
// strcmp and must not be null. count_map tests for that itself, and display_maps returns on a zero
// count before display_map could get here.
bool belongs(const qv_uri_map_rule_t *r, const char *worker) {
    return r->worker && (!strcmp(r->worker, worker) || !strcmp(r->worker, "*"));
}

// Keeps a table cell filled when an extension text is unset. A null pointer must not reach a %s
// conversion, where its effect is undefined.
const char *dash(const char *v) {
    return v ? v : "-";
}

// Whether the map has any rule at all.
bool map_has_rules(qv_uri_map_t *uw_map) {
    if (!uw_map) {
        return false;
    }
    // The acquired generation is the index into size and rules and has to be handed back to the
    // release. The answer goes into a local first, so that nothing of the map is read after the
    // release.
    int gen = uri_worker_map_acquire(uw_map);
    bool any = uw_map->size[gen] > 0;
    uri_worker_map_release(uw_map, gen);
    return any;
}

// With virtual hosts the rules are looked for in the hosts' own maps and s->uri_map is ignored;
// the first host with a rule settles the answer. display_maps asks this when a worker has no
// mapping, to tell that case from a host that has no rules for anybody.
bool host_has_rules(qv_ws_service_t *s) {
    if (s->next_virtual_host) {
        // Passing null asks for the first host, passing a host asks for the one after it, and a
        // null result ends the walk.
        for (void *vh = s->next_virtual_host(nullptr); vh; vh = s->next_virtual_host(vh)) {
            if (s->virtual_host_uri_map && map_has_rules(s->virtual_host_uri_map(vh))) {
                return true;
            }
        }
        return false;
    }
    return map_has_rules(s->uri_map);
}

}  // namespace

// Counts the rules of one map that apply to the worker. With rules for "a", "*" and "b", worker
// "a" gets 2. A null map or worker gives 0, so count_maps can pass on what the host callback
// returned without testing it.
int count_map(qv_uri_map_t *uw_map, const char *worker, qv_logger_t *) {
    if (!uw_map || !worker) {
        return 0;
    }
    int gen = uri_worker_map_acquire(uw_map);
    int count = 0;
    // The loop has no early exit, so the release below is reached on each path that acquired the
    // map.
    for (int i = 0; i < uw_map->size[gen]; i++) {
        if (belongs(uw_map->rules[gen][i], worker)) {
            count++;
        }
    }
    uri_worker_map_release(uw_map, gen);
    return count;
}

// Picks its maps the same way as display_maps: the hosts' maps when the server can list hosts,
// otherwise s->uri_map. A "*" rule present in two hosts counts twice, because it is also listed
// twice.
int count_maps(qv_ws_service_t *s, const char *worker, qv_logger_t *l) {
    if (s->next_virtual_host) {
        int count = 0;
        for (void *vh = s->next_virtual_host(nullptr); vh; vh = s->next_virtual_host(vh)) {
            if (s->virtual_host_uri_map) {
                count += count_map(s->virtual_host_uri_map(vh), worker, l);
            }
        }
        return count;
    }
    return count_map(s->uri_map, worker, l);
}

// Writes the rules of one map that apply to the worker, in the requested format. uw_map must not
// be null, which display_maps ensures. A non-null server_name adds the server field, and an empty
// string still counts as present. *count_ptr carries the numbering from one map to the next.
void display_map(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_uri_map_t *uw_map,
                 const char *worker, const char *server_name, int *count_ptr, int mime,
                 qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    // The update has to come before the acquire, so that the loop runs on the generation that is
    // current after it. Maps without a file name skip this.
    if (uw_map->file && uw_map->file[0]) {
        uri_worker_map_update(uw_map, 1, l);
    }
    int gen = uri_worker_map_acquire(uw_map);
    for (int i = 0; i < uw_map->size[gen]; i++) {
        // The rule and its extension are borrowed from the acquired generation; neither may be
        // used after the release at the end.
        const qv_uri_map_rule_t *r = uw_map->rules[gen][i];
        if (!belongs(r, worker)) {
            continue;
        }
        // Numbers are given after the filter, so skipped rules leave no gaps. If one host lists 2
        // rules and the next lists 3, the ids run 1 to 2 and then 3 to 5.
        int id = ++*count_ptr;
        char match[QV_URI_MAP_MATCH_TEXT_SIZE];
        const char *type = uri_worker_map_get_match(r, match);
        const char *source = uri_worker_map_get_source(r);
        const qv_rule_extension_t &x = r->extension;
        if (mime == QV_STATUS_MIME_HTML) {
            // The number of cells must agree with the heading row in display_maps: ten with a
            // server column, nine without it.
            if (server_name) {
                qv_printf(s,
                          "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%d</td><td>%s</"
                          "td><td>%s</td><td>%s</td><td>%s</td><td>%d</td></tr>\n",
                          server_name, r->uri, type, source, x.reply_timeout,
                          dash(x.fail_on_status_text), dash(x.active), dash(x.disabled),
                          dash(x.stopped), x.use_server_errors);
            } else {
                qv_printf(s,
                          "<tr><td>%s</td><td>%s</td><td>%s</td><td>%d</td><td>%s</td><td>%s</"
                          "td><td>%s</td><td>%s</td><td>%d</td></tr>\n",
                          r->uri, type, source, x.reply_timeout, dash(x.fail_on_status_text),
                          dash(x.active), dash(x.disabled), dash(x.stopped), x.use_server_errors);
            }
        } else if (mime == QV_STATUS_MIME_XML) {
            // The attributes must stand between the start and the stop call. The last argument 1
            // of the stop call ends an element without children, so no separate closing call
            // follows.
            qv_print_xml_start_elt(s, w, 6, 0, "map");
            qv_print_xml_att_int(s, 8, "id", id);
            if (server_name) {
                qv_print_xml_att_string(s, 8, "server", server_name);
            }
            qv_print_xml_att_string(s, 8, "uri", r->uri);
            qv_print_xml_att_string(s, 8, "type", type);
            qv_print_xml_att_string(s, 8, "source", source);
            qv_print_xml_att_int(s, 8, "reply_timeout", x.reply_timeout);
            qv_print_xml_att_string(s, 8, "fail_on_status", x.fail_on_status_text);
            qv_print_xml_att_string(s, 8, "active", x.active);
            qv_print_xml_att_string(s, 8, "disabled", x.disabled);
            qv_print_xml_att_string(s, 8, "stopped", x.stopped);
            qv_print_xml_att_int(s, 8, "use_server_errors", x.use_server_errors);
            qv_print_xml_stop_elt(s, 6, 1);
        } else if (mime == QV_STATUS_MIME_TXT) {
            // Unset texts become empty strings here, so the line keeps the same fields for each
            // rule, such as active="" when nothing is set.
            auto e = [](const char *v) { return v ? v : ""; };
            qv_puts(s, "Map:");
            qv_printf(s, " id=%d", id);
            if (server_name) {
                qv_printf(s, " server=\"%s\"", server_name);
            }
            qv_printf(s, " uri=\"%s\"", r->uri);
            qv_printf(s, " type=\"%s\"", type);
            qv_printf(s, " source=\"%s\"", source);
            qv_printf(s, " reply_timeout=\"%d\"", x.reply_timeout);
            qv_printf(s, " fail_on_status=\"%s\"", e(x.fail_on_status_text));
            qv_printf(s, " active=\"%s\"", e(x.active));
            qv_printf(s, " disabled=\"%s\"", e(x.disabled));
            qv_printf(s, " stopped=\"%s\"", e(x.stopped));
            qv_printf(s, " use_server_errors=\"%d\"", x.use_server_errors);
            qv_puts(s, "\n");
        } else if (mime == QV_STATUS_MIME_PROP) {
            // The id is part of what identifies each property, which keeps the values of several
            // rules of one worker apart.
            if (server_name) {
                qv_print_prop_item_string(s, w, worker, "map", id, "server", server_name);
            }
            qv_print_prop_item_string(s, w, worker, "map", id, "uri", r->uri);
            qv_print_prop_item_string(s, w, worker, "map", id, "type", type);
            qv_print_prop_item_string(s, w, worker, "map", id, "source", source);
            qv_print_prop_item_int(s, w, worker, "map", id, "reply_timeout", x.reply_timeout);
            qv_print_prop_item_string(s, w, worker, "map", id, "fail_on_status",
                                      x.fail_on_status_text);
            qv_print_prop_item_string(s, w, worker, "map", id, "active", x.active);
            qv_print_prop_item_string(s, w, worker, "map", id, "disabled", x.disabled);
            qv_print_prop_item_string(s, w, worker, "map", id, "stopped", x.stopped);
            qv_print_prop_item_int(s, w, worker, "map", id, "use_server_errors",
                                   x.use_server_errors);
        }
    }
    uri_worker_map_release(uw_map, gen);
}

// Counts first, because the heading, the link to show hidden mappings and the warning all depend
// on the number. Then it walks the maps again to print them. The hide option and a zero count both
// end the work before any table is opened.
void display_maps(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *worker, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    int mime = status_current_mime(p, l);
    bool hide = status_current_opt(p, l) & QV_STATUS_OPT_HIDE_MAPS;
    int count = count_maps(s, worker, l);
    // Hidden mappings leave the machine formats without any map output; HTML gets a link that
    // removes the hide option, provided there is something to show.
    if (hide) {
        if (mime == QV_STATUS_MIME_HTML && count) {
            qv_puts(s, "<p>\n");
            status_write_uri(s, p, "Show URI Mappings", QV_STATUS_CMD_UNKNOWN,
                             QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, 0, QV_STATUS_OPT_HIDE_MAPS,
                             nullptr, l);
            qv_puts(s, "</p>\n");
        }
        return;
    }
    if (count == 0) {
        // A host without any rule routes by worker name: no rule is no omission there.
        if (mime == QV_STATUS_MIME_HTML && host_has_rules(s)) {
            qv_putv(s, "<hr/><h3>Warning: No URI Mappings defined for ", worker, " !</h3>\n",
                    nullptr);
        }
        return;
    }
    // This one flag chooses both the heading row and the source of the maps. The display loop then
    // passes a non-null name exactly when the heading has a "Server" column.
    bool vhosts = s->next_virtual_host != nullptr;
    if (mime == QV_STATUS_MIME_HTML) {
        qv_printf(s, "<hr/><h3>URI Mappings for %s (%d maps) [", worker, count);
        status_write_uri(s, p, "Hide", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr,
                         nullptr, QV_STATUS_OPT_HIDE_MAPS, 0, nullptr, l);
        qv_puts(s, "]</h3><table>\n");
        if (vhosts) {
            qv_printf(s,
                      "<tr><th>%s</th><th>%s</th><th>%s</th><th>%s</th><th>%s</th><th>%s</"
                      "th><th>%s</th><th>%s</th><th>%s</th><th>%s</th></tr>\n",
                      "Server", "URI", "Match Type", "Source", "Reply Timeout", "Fail on Status",
                      "Active", "Disabled", "Stopped", "Use Server Errors");
        } else {
            qv_printf(s,
                      "<tr><th>%s</th><th>%s</th><th>%s</th><th>%s</th><th>%s</th><th>%s</"
                      "th><th>%s</th><th>%s</th><th>%s</th></tr>\n",
                      "URI", "Match Type", "Source", "Reply Timeout", "Fail on Status", "Active",
                      "Disabled", "Stopped", "Use Server Errors");
        }
    }
    // Shared by all calls of display_map below, so ids stay unique across the virtual hosts of one
    // page.
    int counter = 0;
    if (vhosts) {
        for (void *vh = s->next_virtual_host(nullptr); vh; vh = s->next_virtual_host(vh)) {
            qv_uri_map_t *m = s->virtual_host_uri_map ? s->virtual_host_uri_map(vh) : nullptr;
            // A host may have no map; display_map would dereference the null pointer.
            if (!m) {
                continue;
            }
            // Starts as an empty string, so a server without the name callback still passes a
            // non-null name and the rows keep their ten cells.
            char name[80] = "";
            if (s->virtual_host_name) {
                s->virtual_host_name(vh, name, sizeof name);
            }
            // Ends the text whatever the callback wrote, so a name that fills the buffer is cut to
            // 79 characters.
            name[sizeof name - 1] = '\0';
            display_map(s, p, m, worker, name, &counter, mime, l);
        }
    } else if (s->uri_map) {
        display_map(s, p, s->uri_map, worker, nullptr, &counter, mime, l);
    }
    if (mime == QV_STATUS_MIME_HTML) {
        qv_puts(s, "</table>\n");
    }
    // counter holds the number of rules really listed, not the number announced in the heading.
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' displayed %d maps for worker '%s'", w->name,
               counter, worker);
    }
}

namespace {

// The length test must come first, since name + len - n would point before the start of a name
// shorter than the suffix.
bool ends_with(const char *name, size_t len, const char *suffix) {
    size_t n = strlen(suffix);
    return len >= n && !strcmp(name + len - n, suffix);
}

// Shared secrets and login keys never leave the process.
bool is_secret(const char *name) {
    size_t len = strlen(name);
    return (len > 8 && ends_with(name, len, ".secret")) ||
           (len > 11 && ends_with(name, len, ".secretkey"));
}

}  // namespace

// Writes the start-up properties as name and value pairs, taken from the worker's environment.
// Without properties it fails before writing anything, and the caller then reports the error text
// of the dump command.
int dump_config(qv_ws_service_t *s, qv_status_endpoint_t *p, int mime, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    qv_map_t *props = w->env ? w->env->properties : nullptr;
    if (!props) {
        return QV_FALSE;
    }
    if (mime == QV_STATUS_MIME_HTML) {
        qv_puts(s, "<hr/><h2>Configuration Data</h2><hr/>\n");
        qv_puts(s, "This dump does not include any changes applied by the status worker\n");
        qv_puts(s, "to the configuration after the initial startup\n");
        qv_puts(s, "<PRE>\n");
    } else if (mime == QV_STATUS_MIME_XML) {
        // The element stays open during the loop because the properties are written as its
        // attributes; the stop call after the loop ends it.
        qv_print_xml_start_elt(s, w, 2, 0, "configuration");
    } else if (mime == QV_STATUS_MIME_TXT) {
        qv_puts(s, "Configuration:\n");
    }
    int n = qv_map_size(props);
    for (int i = 0; i < n; i++) {
        const char *name = qv_map_name_at(props, i);
        if (!name || is_secret(name)) {
            continue;
        }
        const char *value = static_cast<const char *>(qv_map_value_at(props, i));
        // An entry without a value is still listed, with a visible marker in its place.
        if (!value) {
            value = "(null)";
        }
        if (mime == QV_STATUS_MIME_XML) {
            qv_print_xml_att_string(s, 4, name, value);
        } else {
            // HTML, text and property output share the plain name=value line. HTML relies on the
            // surrounding PRE block to keep the line breaks.
            qv_putv(s, name, "=", value, "\n", nullptr);
        }
    }
    if (mime == QV_STATUS_MIME_HTML) {
        qv_puts(s, "</PRE>\n");
    } else if (mime == QV_STATUS_MIME_XML) {
        qv_print_xml_stop_elt(s, 2, 1);
    }
    return QV_TRUE;
}

// The legend explains the column heads of the HTML tables, so the other formats succeed without
// output.
int display_legend(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (status_current_mime(p, l) != QV_STATUS_MIME_HTML) {
        return QV_TRUE;
    }
    // A hidden legend leaves a link whose target has the hide option removed; the "Hide" link
    // further down adds the same option.
    if (status_current_opt(p, l) & QV_STATUS_OPT_HIDE_LEGEND) {
        qv_puts(s, "<p>\n");
        status_write_uri(s, p, "Show Legend", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN,
                         nullptr, nullptr, 0, QV_STATUS_OPT_HIDE_LEGEND, nullptr, l);
        qv_puts(s, "</p>\n");
        return QV_TRUE;
    }
    // The rows appear in this order. The texts already contain HTML such as line breaks and are
    // written as they are.
    static const char *const legend[][2] = {
        {"Name", "Worker name"},
        {"Type", "Worker type"},
        {"Route", "Worker route"},
        {"Act", "Worker activation configuration<br/>\nACT=Active, DIS=Disabled, STP=Stopped"},
        {"State",
         "Worker error status<br/>\nOK=OK, ERR=Error with substates<br/>\nIDLE=No requests "
         "handled, BUSY=All connections busy,<br/>\nREC=Recovering, PRB=Probing, FRC=Forced "
         "Recovery"},
        {"D", "Worker distance"},
        {"F", "Load Balancer factor"},
        {"M", "Load Balancer multiplicity"},
        {"V", "Load Balancer value"},
        {"Acc", "Number of requests"},
        {"Now", "Requests per second over the last minute"},
        {"Err", "Number of failed requests"},
        {"CE", "Number of client errors"},
        {"RE", "Number of reply timeouts (decayed)"},
        {"Wr", "Number of bytes transferred"},
        {"Rd", "Number of bytes read"},
        {"BT", "Mean back-end time of the requests since the last reset"},
        {"Busy", "Current number of busy connections"},
        {"Max", "Maximum number of busy connections"},
        {"Con", "Current number of backend connections"},
        {"RR", "Route redirect"},
        {"Cd", "Cluster domain"},
        {"Rs", "Recovery scheduled in app. min/max seconds"},
        {"LR", "Seconds since last reset of statistics counters"},
        {"LE", "Timestamp of the last error"},
    };
    qv_puts(s, "<h2>Legend [");
    status_write_uri(s, p, "Hide", QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr,
                     QV_STATUS_OPT_HIDE_LEGEND, 0, nullptr, l);
    qv_puts(s, "]</h2>\n");
    qv_puts(s, "<table>\n<tbody valign=\"baseline\">\n");
    for (const auto &e : legend) {
        qv_putv(s, "<tr><th>", e[0], "</th><td>", e[1], "</td></tr>\n", nullptr);
    }
    qv_puts(s, "</tbody>\n</table>\n");
    return QV_TRUE;
}
