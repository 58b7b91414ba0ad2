// The answer to one request: access, the command table, and the page frame (head, result
// and closing) in every format.
#include <strings.h>

#include <cstring>
#include <ctime>

#include "core/qv_clock.h"
#include "core/qv_result.h"
#include "orx14/qv_md5.h"
#include "shm/qv_shm.h"
#include "status/qv_status_internal.h"
#include "status/qv_status_prom.h"

namespace {

// Used for server strings that may be null. A null must not reach a %s, and in qv_putv, whose
// argument list ends with nullptr, it would cut the output short.
const char *nn(const char *s) {
    return s ? s : "(null)";
}

// Adapts dump_config, which also wants the format, to the handler signature of the command table.
int dump_page(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    return dump_config(s, p, status_current_mime(p, l), l);
}

// What a command is: its page properties, its handler and how its failure is reported.
struct status_command {
    // QV_STATUS_CMD_PROP_ bits, tested through page_info::has. They decide which parts of the page
    // frame are written and which checks request_error makes.
    int props;
    // May be null for a command that only has a frame; run_view checks for that. run_change calls
    // it unchecked, so an entry with locked set must have a handler.
    int (*handler)(qv_ws_service_t *, qv_status_endpoint_t *, qv_logger_t *);
    const char *error;   // the answer's error text when the handler fails
    // The handler's own message is p->msg, and it counts as one when it differs from "OK". Without
    // this flag the fixed error text is used even if p->msg was set.
    bool message_first;  // the handler's own message, when it has one, says more
    bool locked;         // changes shared state: runs under the lock, answered by a redirect
    // In another format run_view skips the handler, so the answer holds just the frame and an OK
    // result.
    bool html_only;      // has no machine form
};

// Indexed by command code.
const status_command commands[] = {
    {0x003, nullptr, nullptr, false, false, false},
    {0x7CE, list_workers, "Error in listing the workers.", false, false, false},
    {0x7FF, show_worker, "Error in showing this worker.", false, false, false},
    {0x011, edit_worker, "Error in generating this worker's configuration form.", false, false,
     true},
    {0x801, update_worker, "Update failed", true, true, false},
    {0x001, reset_worker, "Reset failed", false, true, false},
    {0x176, nullptr, nullptr, false, false, false},
    {0x001, recover_worker, "Marking worker for recovery failed", false, true, false},
    {0x076, dump_page, "Dumping configuration failed", false, false, false},
};
// Checks the number of entries, not their order. With it, a range check against QV_STATUS_CMD_MAX
// is enough before indexing; a new command code needs its entry at the matching position.
static_assert(sizeof commands / sizeof commands[0] == QV_STATUS_CMD_MAX + 1);

// Indexed by format code, so the order must follow the QV_STATUS_MIME_ values. Entry 0 also serves
// as the fallback for a code out of range, see status_service.
const char *const content_types[] = {"text/plain", "text/html",  "text/xml",
                                     "text/plain", "text/plain", "application/json"};

// Leaves the head element open, so that the refresh tag and the style can still be added.
// html_title or html_error_frame closes it.
void write_html_preamble(qv_ws_service_t *s) {
    qv_puts(s,
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
            "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
            "<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">"
            "<head><title>QV Status Manager</title>");
}

// Takes a length because q points into the middle of the query, where a parameter ends at '&' and
// not at a terminator. "re=5" matches; "res=5" and a bare "re" do not.
bool is_refresh_param(const char *q, size_t len) {
    return len >= 3 && q[0] == 'r' && q[1] == 'e' && q[2] == '=';
}

// The query without any "re=" parameter, for the link that stops the refresh.
void write_query_without_refresh(qv_ws_service_t *s, const char *q) {
    // Tells whether a parameter has been written yet, so that '&' goes between kept parameters and
    // never before the first. "re=10&w=a&re=5&sw=b" becomes "w=a&sw=b".
    bool copied = false;
    while (q && *q) {
        const char *end = strchr(q, '&');
        size_t len = end ? static_cast<size_t>(end - q) : strlen(q);
        if (!is_refresh_param(q, len)) {
            if (copied) {
                status_write(s, "&", 1);
            }
            status_write(s, q, len);
            copied = true;
        }
        // The last parameter has no '&' after it; the null pointer then ends the loop.
        q = end ? end + 1 : nullptr;
    }
}

// Walks the query as write_query_without_refresh does, but also ignores empty pieces: "re=10&"
// counts as empty, so the link gets no '?'. A null query is empty too.
bool query_without_refresh_empty(const char *q) {
    while (q && *q) {
        const char *end = strchr(q, '&');
        size_t len = end ? static_cast<size_t>(end - q) : strlen(q);
        if (len > 0 && !is_refresh_param(q, len)) {
            return false;
        }
        q = end ? end + 1 : nullptr;
    }
    return true;
}

// What the frame writers need to know about the request. status_service fills it once, before any
// output, and the writers only read it.
struct page_info {
    int cmd;
    int cmd_props;
    // The format the page is written in. For JSON this is not the format asked for: the page is
    // written as XML and converted at the end.
    int mime;
    // Seconds between automatic reloads, from the "re" parameter; values below 1 mean no refresh.
    int refresh;
    int read_only;
    time_t now;
    // True only if status_strftime produced a text. The head writers test it before they use
    // time_buf and tz_buf.
    bool show_time;
    char time_buf[QV_STATUS_TIME_BUF_SIZE];
    char tz_buf[QV_STATUS_TIME_BUF_SIZE];

    // True if at least one of the given bits is set, so a combined mask asks for "any of", not
    // "all of".
    bool has(int prop) const { return (cmd_props & prop) != 0; }
};

// Writes the first children of the "status" element that write_document_start has opened. Each one
// is complete in itself: the last argument 1 of qv_print_xml_stop_elt goes with elements that get
// no closing call, while "status" passes 0 and is closed in write_closing.
void head_xml(qv_ws_service_t *s, qv_status_worker_t *w, const page_info &pi) {
    qv_print_xml_start_elt(s, w, 0, 0, "server");
    qv_print_xml_att_string(s, 2, "name", s->server_name);
    qv_print_xml_att_int(s, 2, "port", static_cast<int>(s->server_port));
    qv_print_xml_stop_elt(s, 0, 1);
    // Commands without this property get the server's name and port alone. The text, properties
    // and HTML heads stop at the same point.
    if (!pi.has(QV_STATUS_CMD_PROP_SERVER_INFO)) {
        return;
    }
    if (pi.show_time) {
        qv_print_xml_start_elt(s, w, 0, 0, "time");
        qv_print_xml_att_string(s, 2, "datetime", pi.time_buf);
        qv_print_xml_att_string(s, 2, "tz", pi.tz_buf);
        qv_print_xml_att_long(s, 2, "unix", static_cast<long>(pi.now));
        qv_print_xml_stop_elt(s, 0, 1);
    }
    qv_print_xml_start_elt(s, w, 0, 0, "software");
    qv_print_xml_att_string(s, 2, "web_server", s->server_software);
    qv_print_xml_att_string(s, 2, "qv_version", QV_STATUS_VERSION);
    qv_print_xml_stop_elt(s, 0, 1);
}

// The same data as head_xml with one line per element: its name, a colon, then key=value pairs. A
// field added to one head has to be added to the others by hand.
void head_txt(qv_ws_service_t *s, const page_info &pi) {
    qv_puts(s, "Server:");
    qv_printf(s, " name=%s", nn(s->server_name));
    qv_printf(s, " port=%d", static_cast<int>(s->server_port));
    qv_puts(s, "\n");
    if (!pi.has(QV_STATUS_CMD_PROP_SERVER_INFO)) {
        return;
    }
    if (pi.show_time) {
        qv_puts(s, "Time:");
        qv_printf(s, " datetime=%s", pi.time_buf);
        qv_printf(s, " tz=%s", pi.tz_buf);
        qv_printf(s, " unix=%ld", static_cast<long>(pi.now));
        qv_puts(s, "\n");
    }
    qv_puts(s, "Software:");
    // Quoted because a server's software string can contain spaces, which otherwise separate the
    // pairs on this line.
    qv_printf(s, " web_server=\"%s\"", nn(s->server_software));
    qv_printf(s, " qv_version=%s", QV_STATUS_VERSION);
    qv_puts(s, "\n");
}

// The properties format has no nesting, so the element name becomes a prefix: the "datetime" of
// "time" in head_xml is "time_datetime" here.
void head_prop(qv_ws_service_t *s, qv_status_worker_t *w, const page_info &pi) {
    qv_print_prop_att_string(s, w, nullptr, "server_name", s->server_name);
    qv_print_prop_att_int(s, w, nullptr, "server_port", static_cast<int>(s->server_port));
    if (!pi.has(QV_STATUS_CMD_PROP_SERVER_INFO)) {
        return;
    }
    if (pi.show_time) {
        qv_print_prop_att_string(s, w, nullptr, "time_datetime", pi.time_buf);
        qv_print_prop_att_string(s, w, nullptr, "time_tz", pi.tz_buf);
        qv_print_prop_att_long(s, w, nullptr, "time_unix", static_cast<long>(pi.now));
    }
    qv_print_prop_att_string(s, w, nullptr, "web_server", s->server_software);
    qv_print_prop_att_string(s, w, nullptr, "qv_version", QV_STATUS_VERSION);
}

// The configured style sheet, or the built-in one.
void write_style(qv_ws_service_t *s, qv_status_worker_t *w) {
    if (w->css) {
        qv_putv(s, "\n<link rel=\"stylesheet\" type=\"text/css\" href=\"", w->css, "\" />\n",
                nullptr);
    } else {
        qv_puts(s, status_default_style);
    }
}

// Finishes the head that write_html_preamble left open, then opens the body, so nothing that
// belongs in the head can be written after it.
void html_title(qv_ws_service_t *s, qv_status_endpoint_t *p, const page_info &pi) {
    qv_status_worker_t *w = p->worker;
    if (pi.has(QV_STATUS_CMD_PROP_REFRESH) && pi.refresh > 0) {
        // The reload address repeats the full query, including "re", so the reloaded page asks for
        // the next reload by itself. With re=10 the content starts with "10;url=".
        qv_printf(s, "\n<meta http-equiv=\"Refresh\" content=\"%d;url=%s?%s\">", pi.refresh,
                  nn(s->request_uri), p->query_string ? p->query_string : "");
    }
    write_style(s, w);
    qv_puts(s, "</head>\n<body>\n");
    qv_puts(s, "<h1>QV Status Manager for ");
    qv_puts(s, s->server_name);
    qv_printf(s, ":%d", static_cast<int>(s->server_port));
    if (pi.read_only) {
        qv_puts(s, " (read only)");
    }
    qv_puts(s, "</h1>\n\n");
    if (!pi.has(QV_STATUS_CMD_PROP_SERVER_INFO)) {
        return;
    }
    // Opens the row's fourth cell, which is closed below whether or not a time is written; without
    // a time the cell just stays empty.
    qv_putv(s, "<table><tr><td>Server Version:</td><td>", nn(s->server_software),
            "</td><td>&nbsp;&nbsp;&nbsp;</td><td>", nullptr);
    if (pi.show_time) {
        qv_putv(s, "Server Time:</td><td>", pi.time_buf, nullptr);
    }
    qv_puts(s, "</td></tr>\n");
    qv_putv(s, "<tr><td>QV Version:</td><td>", QV_STATUS_VERSION, "</td><td></td><td>", nullptr);
    qv_printf(s, "Unix Seconds:</td><td>%d", static_cast<int>(pi.now));
    qv_puts(s, "</td></tr></table>\n<hr/>\n");
}

// The two choices above the page: automatic reload and output format. Each has its own cell and
// appears only if the command has the property for it.
void html_refresh_and_format(qv_ws_service_t *s, qv_status_endpoint_t *p, const page_info &pi) {
    qv_puts(s, "<table><tbody valign=\"baseline\"><tr>\n");
    if (pi.has(QV_STATUS_CMD_PROP_REFRESH)) {
        qv_puts(s, "<td>");
        if (pi.refresh < 1) {
            // The last argument names the parameter that this form's own input field supplies, as
            // "mime" does for the format form below.
            status_start_form(s, p, "get", QV_STATUS_CMD_UNKNOWN, "re");
            qv_puts(s, "<input type=\"submit\" value=\"Start auto refresh\"/>\n");
            qv_putv(s, "(every ", "<input name=\"", "re", "\" type=\"text\" size=\"3\" value=\"",
                    "10\"/> ", "seconds)", "</form>\n", nullptr);
        } else {
            qv_putv(s, "[<a href=\"", nn(s->request_uri), nullptr);
            // Without this test a query of just "re=10" would leave a link ending in a lone '?'.
            // With "re=10&w=a" the link ends in "?w=a".
            if (!query_without_refresh_empty(p->query_string)) {
                qv_puts(s, "?");
                write_query_without_refresh(s, p->query_string);
            }
            qv_puts(s, "\">Stop auto refresh</a>]");
        }
        qv_puts(s, "</td><td>&nbsp;&nbsp;|&nbsp;&nbsp;</td>\n");
    }
    // HTML is not among the options, since this row is written only on a page that already is
    // HTML.
    if (pi.has(QV_STATUS_CMD_PROP_FORMAT_CHOICE)) {
        qv_puts(s, "<td>\n");
        status_start_form(s, p, "get", QV_STATUS_CMD_UNKNOWN, "mime");
        qv_puts(s, "<input type=\"submit\" value=\"Change format\"/>\n");
        qv_putv(s, "<select name=\"", "mime", "\" size=\"1\">\n", nullptr);
        qv_putv(s, "<option value=\"", "xml", "\">XML</option>", nullptr);
        qv_putv(s, "<option value=\"", "prop", "\">Properties</option>", nullptr);
        qv_putv(s, "<option value=\"", "txt", "\">Text</option>", nullptr);
        qv_putv(s, "<option value=\"", "json", "\">JSON</option>", nullptr);
        qv_puts(s, "</select></form>\n");
        qv_puts(s, "</td>\n");
    }
    qv_puts(s, "</tr></table>\n");
}

// add and rm are option bits that status_write_uri is to set or clear in the link's address. The
// read-only switch uses them; the dump link passes 0 for both.
void html_link_cell(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *text, int cmd,
                    unsigned add, unsigned rm, qv_logger_t *l) {
    qv_puts(s, "<td>\n");
    qv_puts(s, "[");
    status_write_uri(s, p, text, cmd, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr, add, rm, nullptr,
                     l);
    qv_puts(s, "]&nbsp;&nbsp;\n");
    qv_puts(s, "</td>\n");
}

void html_back_link(qv_ws_service_t *s, qv_status_endpoint_t *p, const page_info &pi,
                    qv_logger_t *l) {
    const char *from;
    status_get_string(p, "from", nullptr, &from, l);
    qv_puts(s, "<td>\n");
    qv_puts(s, "[");
    // The way back is the list if the command always returns there or if the "from" parameter
    // names the list command; otherwise it is the worker view.
    if (pi.has(QV_STATUS_CMD_PROP_BACK_TO_LIST) || status_cmd_int(from) == QV_STATUS_CMD_LIST) {
        status_write_uri(s, p, "Back to worker list", QV_STATUS_CMD_LIST, QV_STATUS_MIME_UNKNOWN,
                         "", "", 0, 0, "", l);
    } else {
        status_write_uri(s, p, "Back to worker view", QV_STATUS_CMD_SHOW, QV_STATUS_MIME_UNKNOWN,
                         nullptr, nullptr, 0, 0, "", l);
    }
    qv_puts(s, "]&nbsp;&nbsp;");
    qv_puts(s, "</td>\n");
}

void html_navigation(qv_ws_service_t *s, qv_status_endpoint_t *p, const page_info &pi,
                     qv_logger_t *l) {
    qv_puts(s, "<table><tbody valign=\"baseline\"><tr>\n");
    if (pi.has(QV_STATUS_CMD_PROP_BACK_LINK)) {
        html_back_link(s, p, pi, l);
    }
    if (pi.has(QV_STATUS_CMD_PROP_RW_SWITCH)) {
        // A worker configured as read only cannot be switched by a link, so its cell stays empty.
        // The next branch tests the request's own mode, which a link can change.
        if (p->worker->read_only) {
            qv_puts(s, "<td>\n</td>\n");
        } else if (pi.read_only) {
            html_link_cell(s, p, "Read/Write", QV_STATUS_CMD_UNKNOWN, 0, QV_STATUS_OPT_READ_ONLY,
                           l);
        } else {
            html_link_cell(s, p, "Read Only", QV_STATUS_CMD_UNKNOWN, QV_STATUS_OPT_READ_ONLY, 0, l);
        }
    }
    if (pi.has(QV_STATUS_CMD_PROP_DUMP_LINK)) {
        html_link_cell(s, p, "Dump", QV_STATUS_CMD_DUMP, 0, 0, l);
    }
    // The list has the legend in either mode, because its S action only shows a worker. On other
    // pages it explains only changing actions and is left out in read only mode.
    if (pi.has(QV_STATUS_CMD_PROP_ACTION_LEGEND) &&
        (pi.cmd == QV_STATUS_CMD_LIST || !pi.read_only)) {
        qv_puts(s, "<td>\n");
        qv_puts(s, "[");
        if (pi.cmd == QV_STATUS_CMD_LIST) {
            qv_puts(s, "<b>S</b>=Show only this worker, ");
        }
        qv_puts(s,
                "<b>E</b>=Edit worker, <b>R</b>=Reset worker state, <b>T</b>=Try worker "
                "recovery");
        qv_puts(s, "]<br/>\n");
        qv_puts(s, "</td>\n");
    }
    qv_puts(s, "</tr></table>\n");
}

// Writes what stands above the handler's output. There is no JSON branch, because a JSON answer is
// first written as XML.
void write_page_head(qv_ws_service_t *s, qv_status_endpoint_t *p, const page_info &pi,
                     qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    if (pi.mime == QV_STATUS_MIME_XML) {
        head_xml(s, w, pi);
    } else if (pi.mime == QV_STATUS_MIME_TXT) {
        head_txt(s, pi);
    } else if (pi.mime == QV_STATUS_MIME_PROP) {
        head_prop(s, w, pi);
    } else if (pi.mime == QV_STATUS_MIME_HTML) {
        html_title(s, p, pi);
        html_refresh_and_format(s, p, pi);
        html_navigation(s, p, pi, l);
    }
}

// Reports the outcome after the page's content; a null err means success. It is also the one place
// that logs the error text as a warning, so the callers need not do so.
void write_result(qv_ws_service_t *s, qv_status_endpoint_t *p, int mime, const char *err,
                  qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    const char *type = err ? "ERROR" : "OK";
    const char *message = err ? err : "Action finished";
    if (err) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s': %s", w->name, err);
    }
    switch (mime) {
        case QV_STATUS_MIME_HTML:
            if (err) {
                qv_putv(s, "<p><b>Result: ERROR - ", err, "</b><br/>", nullptr);
            } else {
                // In HTML success adds no result text, just the link to the start page; the
                // machine formats state OK explicitly.
                qv_puts(s, "<p>");
            }
            qv_putv(s, "<a href=\"", nn(s->request_uri), "\">QV Status Manager Start Page</a></p>",
                    nullptr);
            break;
        case QV_STATUS_MIME_XML:
            qv_print_xml_start_elt(s, w, 2, 0, "result");
            qv_print_xml_att_string(s, 4, "type", type);
            qv_print_xml_att_string(s, 4, "message", message);
            qv_print_xml_stop_elt(s, 2, 1);
            break;
        case QV_STATUS_MIME_TXT:
            qv_puts(s, "Result:");
            qv_printf(s, " type=%s", type);
            qv_printf(s, " message=\"%s\"", message);
            qv_puts(s, "\n");
            break;
        // Properties are the remaining format here. "result" is passed as a separate name part,
        // where head_prop passes null.
        default:
            qv_print_prop_att_string(s, w, "result", "type", type);
            qv_print_prop_att_string(s, w, "result", "message", message);
            break;
    }
}

// The page's only script, allowed by its nonce: elements with a data-confirm text (a reset
// button, the "stopped" activation) ask before they act. No '&' or '<' in it: the page is
// XHTML and stays well-formed XML.
void write_confirm_script(qv_ws_service_t *s, qv_status_endpoint_t *p) {
    // start_answer empties the nonce if it could not create one. The Content-Security-Policy would
    // then block the script, so it is not written.
    if (!p->nonce[0]) {
        return;
    }
    // Must be the same nonce that start_answer put into the header, so start_answer has to run
    // first. A single listener on the document covers clicks on anything inside an element with
    // data-confirm.
    qv_putv(s, "<script nonce=\"", p->nonce, "\">\n", nullptr);
    qv_puts(s,
            "document.addEventListener('click', function (e) {\n"
            "  var t = e.target.closest ? e.target.closest('[data-confirm]') : null;\n"
            "  if (t) {\n"
            "    if (!window.confirm(t.getAttribute('data-confirm'))) e.preventDefault();\n"
            "  }\n"
            "});\n"
            "</script>\n");
}

// Ends what write_document_start opened: body and html for HTML, the "status" element for XML.
// Text and properties need no ending.
void write_closing(qv_ws_service_t *s, qv_status_endpoint_t *p, int mime) {
    qv_status_worker_t *w = p->worker;
    static const char notice[] = "tarnel status manager - " QV_STATUS_VERSION;
    if (mime == QV_STATUS_MIME_HTML) {
        // With a configured style sheet the footer gets a class to be styled by; otherwise its
        // layout is written into the markup.
        if (w->css) {
            qv_putv(s, "<hr/><div class=\"footer\">", notice, "</div>\n", nullptr);
        } else {
            qv_putv(s, "<hr/><p align=\"center\"><small>", notice, "</small></p>\n", nullptr);
        }
        write_confirm_script(s, p);
        qv_puts(s, "</body>\n</html>\n");
    } else if (mime == QV_STATUS_MIME_XML) {
        qv_print_xml_close_elt(s, w, 0, "status");
    }
}

// Text and properties have no document start, so nothing is written for them.
void write_document_start(qv_ws_service_t *s, qv_status_worker_t *w, int mime) {
    if (mime == QV_STATUS_MIME_HTML) {
        write_html_preamble(s);
    } else if (mime == QV_STATUS_MIME_XML) {
        qv_puts(s, "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n");
        // In XML a document type declaration must stand before the root element.
        if (w->doctype) {
            qv_putv(s, w->doctype, "\n", nullptr);
        }
        qv_print_xml_start_elt(s, w, 0, 0, "status");
        // Written between the start and stop calls so that it lands inside the root's start tag,
        // as a namespace declaration must.
        if (w->xmlns && w->xmlns[0]) {
            qv_putv(s, "  ", w->xmlns, nullptr);
        }
        qv_print_xml_stop_elt(s, 0, 0);
    }
}

// 0: allowed; 1: the user is not listed; 2: there is no user.
int access_denial(qv_ws_service_t *s, qv_status_worker_t *w) {
    // An empty user list means that access is not limited by user.
    if (!w->num_users) {
        return 0;
    }
    // Null alone means "no user". An empty name goes through the comparison and ends as "not
    // listed" unless the list has an empty entry.
    if (!s->remote_user) {
        return 2;
    }
    for (unsigned i = 0; i < w->num_users; i++) {
        int diff = w->user_case_insensitive ? strcasecmp(s->remote_user, w->users[i])
                                            : strcmp(s->remote_user, w->users[i]);
        if (!diff) {
            return 0;
        }
    }
    return 1;
}

// Who asked, for the audit lines: "user 'NAME'", or "anonymous" without authentication.
struct asker {
    // Longer names are cut by snprintf: "user '" takes 6 characters, the closing quote and the
    // terminator 2, so a name of up to 152 characters fits whole.
    char text[160];
    explicit asker(qv_ws_service_t *s) {
        if (s->remote_user && *s->remote_user) {
            snprintf(text, sizeof text, "user '%s'", s->remote_user);
        } else {
            snprintf(text, sizeof text, "anonymous");
        }
    }
};

const char *address_of(qv_ws_service_t *s) {
    return s->remote_addr && *s->remote_addr ? s->remote_addr : "an unknown address";
}

// The client's host name, or its address where the server resolved none.
const char *host_name(qv_ws_service_t *s) {
    return s->remote_host && *s->remote_host ? s->remote_host : nn(s->remote_addr);
}

// Refusals are logged as warnings. Granted access is logged only at debug level, as it happens on
// every normal request.
void log_access(qv_ws_service_t *s, qv_status_worker_t *w, int denied, qv_logger_t *l) {
    if (denied == 1) {
        qv_log(l, QV_LOG_WARNING,
               "Status worker '%s' service denied for user '%s' [%s] from %s [%s]", w->name,
               nn(s->remote_user), nn(s->auth_type), nn(s->remote_addr), host_name(s));
    } else if (denied) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' service denied (no user) [%s] from %s [%s]",
               w->name, nn(s->auth_type), nn(s->remote_addr), host_name(s));
    } else if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' service allowed for user '%s' [%s] from %s [%s]", w->name,
               nn(s->remote_user), nn(s->auth_type), nn(s->remote_addr), host_name(s));
    }
}

// Recognizes the "no such worker" case by its exact text, including the different capitals. If the
// wording changes where p->msg is set, these requests are answered with 400 instead of 404.
bool is_not_found(const char *msg) {
    return !strcmp(msg, "Could not find given worker") || !strcmp(msg, "could not find sub worker");
}

// An attribute named for editing all members must be one of them.
const char *attribute_error(qv_status_endpoint_t *p, const page_info &pi, qv_logger_t *l) {
    const char *att;
    // Other commands do not use "att", and without the parameter there is nothing to check.
    if ((pi.cmd != QV_STATUS_CMD_EDIT && pi.cmd != QV_STATUS_CMD_UPDATE) ||
        !status_get_string(p, "att", nullptr, &att, l)) {
        return nullptr;
    }
    const char *sub;
    // A named sub worker means a single member is edited, not one attribute of all members, so
    // "att" is not checked.
    if (status_get_string(p, "sw", nullptr, &sub, l) && sub && *sub) {
        return nullptr;
    }
    if (!att || !*att) {
        return "missing request parameter 'att'";
    }
    for (const auto &a : all_member_attributes) {
        if (!strcmp(a.code, att)) {
            return nullptr;
        }
    }
    return status_set_msg(p, "unknown attribute '%s'", att);
}

// Names and values with control characters would end a line of the text and properties
// answers early and start one of their own (an "activation=STP" that is none).
const char *control_character_error(qv_status_endpoint_t *p) {
    // Without a parameter map the count is 0 and the request passes.
    qv_map_t *m = p->req_params;
    int n = m ? qv_map_size(m) : 0;
    for (int i = 0; i < n; i++) {
        const char *name = qv_map_name_at(m, i);
        const char *value = static_cast<const char *>(qv_map_value_at(m, i));
        for (const char *t : {name, value}) {
            for (const char *c = t; c && *c; c++) {
                // Plain char may be signed; bytes from 0x80 up would then be negative and fall
                // below 0x20. The cast lets UTF-8 text pass.
                auto u = static_cast<unsigned char>(*c);
                if (u < 0x20 || u == 0x7f) {
                    p->http_status = 400;
                    // A copy, so that the parameter itself stays unchanged, cut to 64 characters
                    // plus the terminator.
                    char shown[65];
                    snprintf(shown, sizeof shown, "%s", name);
                    // The message goes into the answer and the log, so control characters in the
                    // name are replaced before it is quoted there.
                    for (char *k = shown; *k; k++) {
                        if (static_cast<unsigned char>(*k) < 0x20 || *k == 0x7f) {
                            *k = '?';
                        }
                    }
                    return status_set_msg(p, "request parameter '%s' holds a control character",
                                          shown);
                }
            }
        }
    }
    return nullptr;
}

// Why the request cannot be carried out, or null; p->http_status says how to answer.
const char *request_error(qv_ws_service_t *s, qv_status_endpoint_t *p, const page_info &pi,
                          qv_logger_t *l) {
    // The default for every refusal below; the checks that need another status set it themselves.
    // It stays 400 even when all checks pass, which is harmless because status_service answers 200
    // when there is no error.
    p->http_status = 400;
    if (pi.read_only && !pi.has(QV_STATUS_CMD_PROP_READ_ONLY_OK)) {
        p->http_status = 403;
        return "This command is not allowed in read only mode.";
    }
    if (pi.cmd == QV_STATUS_CMD_UNKNOWN) {
        return "Invalid command.";
    }
    if (pi.mime == QV_STATUS_MIME_UNKNOWN) {
        return "Invalid mime type.";
    }
    if (const char *err = control_character_error(p)) {
        return err;
    }
    // The wildcard argument is the masked bit itself, not 0 or 1; check_worker is to take any
    // nonzero value as "allowed".
    if (pi.has(QV_STATUS_CMD_PROP_NEEDS_WORKER) &&
        !check_worker(s, p, pi.cmd_props & QV_STATUS_CMD_PROP_WILDCARD_OK, l)) {
        // check_worker leaves its reason in p->msg; only a missing worker turns the 400 into a
        // 404.
        if (is_not_found(p->msg)) {
            p->http_status = 404;
        }
        return p->msg;
    }
    if (const char *err = attribute_error(p, pi, l)) {
        return err;
    }
    return nullptr;
}

// HTTP header names are case-insensitive, hence strcasecmp. The first match wins, and null means
// the header is absent or has no value.
const char *header_value(qv_ws_service_t *s, const char *name) {
    for (uint32_t i = 0; s->header_names && i < s->header_count; i++) {
        if (s->header_names[i] && !strcasecmp(s->header_names[i], name)) {
            return s->header_values ? s->header_values[i] : nullptr;
        }
    }
    return nullptr;
}

// A change is carried out only when the request proves it comes from the console's own pages
// (a POSTed form with its token in the body) or from a script (the script header), never from
// another site's page. A token never travels in a URL: those end up in logs and histories.
const char *forgery_error(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    // The header's presence is enough; its value is not looked at. A plain HTML form cannot set
    // such a header, and a browser asks the server by a CORS preflight before a script on another
    // site may send it.
    if (!w->csrf_check || header_value(s, QV_STATUS_SCRIPT_HEADER)) {
        return nullptr;
    }
    asker who(s);
    // HTTP methods are case-sensitive, so "post" is refused as well.
    if (!s->method || strcmp(s->method, "POST") != 0) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' refused a change by %s from %s: not a POST",
               w->name, who.text, address_of(s));
        // This status also makes start_answer add the Allow header.
        p->http_status = 405;
        return "This change must be POSTed by the console's own forms; scripts send the request "
               "header '" QV_STATUS_SCRIPT_HEADER "'.";
    }
    // p->token is the value expected for this user, computed in status_service before this call.
    // form_token is null when the request carried none, and such a request is refused.
    if (p->form_token && status_token_matches(p->form_token, p->token)) {
        return nullptr;
    }
    qv_log(l, QV_LOG_WARNING,
           "Status worker '%s' refused a change without the console's token by %s from %s", w->name,
           who.text, address_of(s));
    p->http_status = 403;
    return "This change needs the token of the console's own pages or the request header "
           "'" QV_STATUS_SCRIPT_HEADER
           "'; use the console's forms, or send the header from scripts.";
}

// Commands that change shared state run under the shared-memory lock.
int run_locked(int (*handler)(qv_ws_service_t *, qv_status_endpoint_t *, qv_logger_t *),
               qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    if (!qv_shm_lock()) {
        // A failed lock still holds its mutex part and must be released.
        qv_shm_unlock();
        qv_log(l, QV_LOG_ERROR, "Status worker '%s' could not take the shared memory lock",
               p->worker->name);
        // p->msg is still "OK" at this point, so run_change reports the command's fixed error
        // text.
        return QV_FALSE;
    }
    // The result is kept until the lock is released, so a failing handler does not leave it held.
    int rc = handler(s, p, l);
    qv_shm_unlock();
    return rc;
}

// A change under the lock, before the answer's headers, so that its failure has a status.
const char *run_change(qv_ws_service_t *s, qv_status_endpoint_t *p, const page_info &pi,
                       qv_logger_t *l) {
    const status_command &c = commands[pi.cmd];
    qv_status_worker_t *w = p->worker;
    // Marks "no message yet". If the handler fails and p->msg is still "OK", it gave no reason of
    // its own.
    p->msg = "OK";
    if (!run_locked(c.handler, s, p, l)) {
        p->http_status = is_not_found(p->msg) ? 404 : 400;
        // A failed update shows the handler's message if there is one; a failed reset shows "Reset
        // failed" in any case.
        return c.message_first && strcmp(p->msg, "OK") ? p->msg : c.error;
    }
    // The defaults are empty strings rather than null, so the test of *sw below also works when no
    // sub worker was named.
    const char *wn, *sw;
    status_get_string(p, "w", "", &wn, l);
    status_get_string(p, "sw", "", &sw, l);
    // Only successful changes get this audit line. Failed ones are logged by write_result.
    asker who(s);
    if (*sw) {
        qv_log(l, QV_LOG_INFO, "Status worker '%s' %s of worker '%s' sub worker '%s' by %s from %s",
               w->name, status_cmd_text(pi.cmd), wn, sw, who.text, address_of(s));
    } else {
        qv_log(l, QV_LOG_INFO, "Status worker '%s' %s of worker '%s' by %s from %s", w->name,
               status_cmd_text(pi.cmd), wn, who.text, address_of(s));
    }
    return nullptr;
}

// The page of a command that shows something.
const char *run_view(qv_ws_service_t *s, qv_status_endpoint_t *p, page_info &pi, qv_logger_t *l) {
    // The headers are already sent when this runs. A handler that fails here shows up as an error
    // result at the end of the page, while the status line stays 200.
    const status_command &c = commands[pi.cmd];
    const char *err = nullptr;
    write_page_head(s, p, pi, l);
    // A command without a handler, or an HTML-only one asked for in another format, still gets its
    // head and result.
    bool runs = c.handler && (!c.html_only || pi.mime == QV_STATUS_MIME_HTML);
    if (runs && !c.handler(s, p, l)) {
        err = c.message_first && strcmp(p->msg, "OK") ? p->msg : c.error;
    }
    if (pi.has(QV_STATUS_CMD_PROP_LEGEND)) {
        display_legend(s, p, l);
    }
    return err;
}

// Covers the codes that this file puts into p->http_status. A new code needs its own case, or it
// is sent with the text of a 500.
const char *reason_of(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        default:
            return "Internal Server Error";
    }
}

// The status line and headers: the format's three, and those that keep the pages out of
// other sites' frames, scripts and referrer headers.
void start_answer(qv_ws_service_t *s, qv_status_endpoint_t *p, int status, const char *type) {
    // Without the callback no headers can be sent, and no nonce is created either.
    if (!s->start_response) {
        return;
    }
    // Each answer gets a fresh nonce. It is kept in p because write_confirm_script needs the same
    // one later.
    if (!status_random_hex(p->nonce)) {
        p->nonce[0] = '\0';  // no script runs then; the pages work without it
    }
    // The fixed text takes 165 characters, so a nonce of up to 154 fits before snprintf would cut
    // the policy. Styles are allowed from anywhere and inline, which covers a configured style
    // sheet on another host and the built-in one.
    char csp[320];
    snprintf(csp, sizeof csp,
             "default-src 'self'; script-src 'nonce-%s'; style-src * 'unsafe-inline'; "
             "img-src * data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
             "form-action 'self'",
             p->nonce[0] ? p->nonce : "none");
    // Parallel to values below: a header added here needs its value at the same index. "Allow"
    // must stay last, because it is dropped by shortening the count from 8 to 7.
    static const char *const names[] = {
        headers_names[0],          headers_names[1],  headers_names[2],         "X-Frame-Options",
        "Content-Security-Policy", "Referrer-Policy", "X-Content-Type-Options", "Allow"};
    const char *values[] = {type, "no-cache",    "no-cache", "DENY",
                            csp,  "same-origin", "nosniff",  "POST"};
    unsigned n = sizeof names / sizeof names[0];
    if (status != 405) {
        n--;  // Allow only where the method was wrong
    }
    s->start_response(s, status, reason_of(status), names, values, n);
}

// An error page has its head closed and its body opened like any other page.
void html_error_frame(qv_ws_service_t *s, qv_status_worker_t *w) {
    write_style(s, w);
    qv_puts(s, "</head>\n<body>\n");
}

}  // namespace

// The range test comes first because commands is indexed with cmd; a code outside the table counts
// as changing nothing.
bool status_cmd_changes(int cmd) {
    return cmd > 0 && cmd <= QV_STATUS_CMD_MAX && commands[cmd].locked;
}

// A code outside the table gets the properties of the unknown command, so callers need not check
// the range first.
int status_cmd_props(int cmd) {
    if (cmd < 0 || cmd > QV_STATUS_CMD_MAX) {
        cmd = QV_STATUS_CMD_UNKNOWN;
    }
    return commands[cmd].props;
}

// Refusals and errors are answered with a page too, so QV_TRUE says only that an answer was
// written, not that the command succeeded. The HTTP status goes out through start_answer.
int status_service(qv_endpoint_t *e, qv_ws_service_t *s, qv_logger_t *l, int *answer_status) {
    QV_TRACE_SCOPE(l);
    if (!qv_service_args_ok(e, s, answer_status, l, QV_LOG_ERROR)) {
        return QV_FALSE;
    }
    *answer_status = 200;
    qv_status_endpoint_t *p = static_cast<qv_status_endpoint_t *>(e->private_data);
    qv_status_worker_t *w = p->worker;
    qv_status_output output(s);

    // Everything that decides the answer's status comes before its headers.
    int denied = access_denial(s, w);
    log_access(s, w, denied, l);
    const char *err = nullptr;
    p->http_status = 200;
    // Has to come before the calls that read request parameters, such as status_current_cmd and
    // status_get_int.
    if (!status_parse_uri(s, p, l)) {
        err = "Error during parsing of URI";
        p->http_status = 500;
    }
    // Derived from the worker's key and the user name, so a token issued to one user does not
    // match for another.
    qv_md5(w->token_key, s->remote_user ? s->remote_user : "", p->token);

    // Zeroed, so the time fields are empty and show_time is false on pages that never reach the
    // time step below.
    page_info pi{};
    pi.cmd = status_current_cmd(p, l);
    pi.cmd_props = status_cmd_props(pi.cmd);
    pi.mime = status_current_mime(p, l);
    pi.refresh = status_get_int(p, "re", 0, l);
    pi.read_only = status_is_read_only(p, l);
    if (status_prom_requested(p, l)) {  // the exposition has no page frame
        // Gets the denial and the parse error passed in, since it returns before they are turned
        // into an answer here.
        return status_prom_service(s, p, denied, err, l);
    }
    // Replaces an earlier parse error: a denied user sees 403, not 500.
    if (denied) {
        err = "Access denied.";
        p->http_status = 403;
    }
    // Skipped after a denial, so the answer to a denied user does not reveal whether a worker
    // exists.
    if (!err) {
        err = request_error(s, p, pi, l);
    }
    // Stays true when forgery_error or run_change fails, so the branches below test both change
    // and err.
    bool change = !err && commands[pi.cmd].locked;
    if (change) {
        err = forgery_error(s, p, l);
    }
    if (!err) {
        pi.now = qv_now();
        pi.show_time = status_strftime(pi.now, pi.mime, pi.time_buf, pi.tz_buf, l) > 0;
    }
    if (change && !err) {
        err = run_change(s, p, pi, l);
    }
    int status = err ? p->http_status : 200;

    // The format asked for, as opposed to pi.mime, the one written. They differ for JSON, which
    // gets its own content type here but an XML page.
    int asked = status_requested_mime(p, l);
    std::string xml;
    if (asked == QV_STATUS_MIME_JSON) {
        // From here on page output collects in xml. It has to start before write_document_start,
        // or the XML declaration would go to the client.
        status_capture(&xml);
    }
    // An unknown format has no entry in the table; its error is sent as text/plain.
    start_answer(s, p, status,
                 content_types[asked >= 0 && asked <= QV_STATUS_MIME_MAX ? asked : 0]);
    write_document_start(s, w, pi.mime);
    // In HTML a successful change is answered by a redirect page. In the other formats the answer
    // has no head and no handler output, only the result.
    if (!err && change && pi.mime == QV_STATUS_MIME_HTML) {
        write_html_refresh_response(s, p, l);
    } else if (!err && !change) {
        err = run_view(s, p, pi, l);
    } else if (err && pi.mime == QV_STATUS_MIME_HTML) {
        html_error_frame(s, w);
    }
    // Runs for every outcome, so each answer with a page frame ends with a result.
    write_result(s, p, pi.mime, err, l);
    write_closing(s, p, pi.mime);
    if (asked == QV_STATUS_MIME_JSON) {
        // The capture must end before the JSON is written, or the JSON would be collected as well
        // and never be sent. The conversion waits for write_closing, which completes the XML.
        status_capture(nullptr);
        std::string json = status_xml_to_json(xml);
        status_write(s, json.data(), json.size());
    }
    return QV_TRUE;
}

// Leads the browser away from the answer to the change after 3 seconds, so that reloading the page
// it lands on does not send the form again.
void write_html_refresh_response(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    qv_puts(s, "\n<meta http-equiv=\"Refresh\" content=\"3;url=");
    // Written inside the content attribute, so no link text is passed: only the bare address may
    // appear here.
    status_write_uri(s, p, nullptr, QV_STATUS_CMD_UNKNOWN, QV_STATUS_MIME_UNKNOWN, nullptr, nullptr,
                     0, 0, nullptr, l);
    qv_puts(s, "\">");
    qv_puts(s, "<p><b>Result: OK - You will be redirected in 3 seconds.</b><p/>");
}
