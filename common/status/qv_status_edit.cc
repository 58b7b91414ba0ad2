// Edit forms and updates of balancer, member and protocol worker settings, and the reset
// and recover actions on the shared run-time values.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/qv_clock.h"
#include "core/qv_worker.h"
#include "status/qv_status_internal.h"

#include "core/qv_key_catalogue.h"
#include "core/qv_worker_keys.h"
#include "lb/qv_lb_shared.h"
#include "lb/qv_lb_worker.h"
#include "net/qv_connect.h"
#include "shm/qv_shm.h"

namespace {

// Renders HTML edit forms from tables of attributes and, when a form comes back, checks the
// request parameters against the same tables and stores the values that differ. Every command
// first resolves the names in the request to a balancer, one of its members or a protocol worker
// alone. Edits and updates pull settings another process may have changed before they read or
// compare any. A commit collects its consequences in change_flags, and its caller then raises
// sequence numbers and pushes, or notifies the protocol worker. Reset and recover write the
// run-time values in shared memory directly.
constexpr size_t kTextMax = 63;

// Looks a code up in the member table alone, by exact, case-sensitive match. Balancer attributes
// and the port live in separate objects and are not searched here, so the "all members" form and
// its commit work on member table rows only. Returns null for an unknown code, and both callers
// check for that.
const member_attribute_t *find_attribute(const char *code) {
    for (const auto &a : all_member_attributes) {
        if (!strcmp(a.code, code)) {
            return &a;
        }
    }
    return nullptr;
}

// Filled while attributes are committed and read once afterwards, so the costly follow-up work
// runs once per commit however many attributes changed. A fresh object is needed for each member
// or protocol worker committed on its own.
struct change_flags {
    bool changed = false;
    bool reset_lb_values = false;
    bool update_mult = false;
    // Set only after a new host and port have resolved and been stored; the callers then tell the
    // protocol worker through qv_backend_address_changed.
    bool address_change = false;
};

// Cuts the text to kTextMax characters and always terminates it, so dst must have room for
// kTextMax + 1 = 64 bytes. A source of 70 characters arrives as its first 63.
void copy_text(char *dst, const char *src) {
    snprintf(dst, kTextMax + 1, "%s", src);
}

// Forms.

void text_row_int(qv_ws_service_t *s, const char *label, const char *code, int value) {
    qv_putv(s, "<tr><td>", label, ":</td><td><input name=\"", code, "\" type=\"text\" ", nullptr);
    qv_printf(s, "value=\"%d\"/></td></tr>\n", value);
}

void text_row_uint(qv_ws_service_t *s, const char *label, const char *code, unsigned value) {
    qv_putv(s, "<tr><td>", label, ":</td><td><input name=\"", code, "\" type=\"text\" ", nullptr);
    qv_printf(s, "value=\"%u\"/></td></tr>\n", value);
}

void text_row_string(qv_ws_service_t *s, const char *label, const char *code, const char *value) {
    qv_putv(s, "<tr><td>", label, ":</td><td><input name=\"", code, "\" type=\"text\" ", nullptr);
    qv_putv(s, "value=\"", value, "\"/></td></tr>\n", nullptr);
}

// An unchecked box sends nothing; the hidden 0 before it says "off" then.
void checkbox_row(qv_ws_service_t *s, const char *label, const char *code, int on) {
    qv_putv(s, "<tr><td>", label, ":</td><td><input name=\"", code,
            "\" type=\"hidden\" value=\"0\"/><input name=\"", code, "\" type=\"checkbox\"",
            nullptr);
    if (on) {
        qv_puts(s, " checked=\"checked\"");
    }
    qv_puts(s, "/></td></tr>\n");
}

// The index is the value sent by the radio button and compared with the stored activation, so the
// order must match the activation codes: 0 is "Active", 1 "Disabled", 2 "Stopped". The forms count
// on exactly three entries.
const char *const activation_labels[] = {"Active", "Disabled", "Stopped"};

// Stopping a member sends it no more requests, sessions included: the browser asks first
// (the page's script reads data-confirm; the pages allow no inline handlers).
constexpr const char *kConfirmStop =
    " data-confirm=\"Stop this member? It gets no more requests.\"";

// Writes one button per choice with its index as the value, so choices must be ordered by code.
// With count 3 and current 1, the buttons send 0, 1 and 2 and the second one is checked. A current
// value outside the range leaves all of them unchecked.
void radio_rows(qv_ws_service_t *s, const char *label, const char *code, const char *const *choices,
                int count, int current) {
    qv_putv(s, "<tr><td>", label, ":</td><td></td></tr>\n", nullptr);
    for (int i = 0; i < count; i++) {
        qv_putv(s, "<tr><td>&nbsp;&nbsp;", choices[i], "</td><td><input name=\"", code,
                "\" type=\"radio\"", nullptr);
        qv_printf(s, " value=\"%d\"", i);
        if (i == current) {
            qv_puts(s, " checked=\"checked\"");
        }
        // The array's address, not its text, tells the activation choices from those of other
        // attributes. A caller passing a copy of the labels would get the buttons without the
        // question.
        if (choices == activation_labels && i == QV_LB_ACTIVATION_STOPPED) {
            qv_puts(s, kConfirmStop);
        }
        qv_puts(s, "/></td></tr>\n");
    }
}

// Logs and returns without any output when the worker is not a balancer or has no balancer data.
// Otherwise each row of balancer_attributes becomes an input named after its code, the same name
// commit_worker later reads, so a new table row needs no change here.
void form_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *jw, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    if (jw->type != QV_LB_WORKER_TYPE) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' worker type not implemented", w->name);
        return;
    }
    lb_worker_t *lb = static_cast<lb_worker_t *>(jw->private_data);
    if (!lb) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' lb structure is (null)", w->name);
        return;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' producing edit form for lb worker '%s'",
               w->name, lb->name);
    }
    qv_putv(s, "<hr/><h3>Edit load balancer settings for ", lb->name, "</h3>\n", nullptr);
    status_start_form(s, p, "post", QV_STATUS_CMD_UPDATE, nullptr);
    qv_puts(s, "<table>\n");
    // Here a.lb is a pointer to an int member of lb_worker_t, so a single loop reads every field.
    // Any kind other than flag and choice is shown as a plain signed number.
    for (const member_attribute_t &a : balancer_attributes) {
        const int v = rd(lb->*a.lb);
        if (a.kind == attribute_kind::flag) {
            checkbox_row(s, a.label, a.code, v);
        } else if (a.kind == attribute_kind::choice) {
            radio_rows(s, a.label, a.code, a.choice->labels, a.choice->count, v);
        } else {
            text_row_int(s, a.label, a.code, v);
        }
    }
    qv_puts(s, "</table>\n");
    qv_puts(s, "<br/><input type=\"submit\" value=\"Update Balancer\"/></form>\n");
}

// One attribute's row of the member form.
void form_row(qv_ws_service_t *s, lb_worker_t *lb, lb_sub_worker_t *wr, qv_worker_t *pw,
              const member_attribute_t &a) {
    if (a.kind == attribute_kind::activation) {
        radio_rows(s, a.label, a.code, activation_labels, 3, rd(wr->*a.member));
    } else if (a.kind == attribute_kind::text) {
        // The member's text is copied out through the balancer before it is printed, because an
        // update may change it while request threads read it; printing the field directly could
        // show a half-written value.
        char text[QV_LB_NAME_MAX];
        qv_lb_copy_member_text(lb, wr->*a.text, text);
        text_row_string(s, a.label, a.code, text);
    } else {
        // A row with a.setting lives in the protocol worker's settings and needs pw; any other
        // number lives in the member and needs wr. Callers pass null for the side they do not use,
        // so they must choose the rows by a.setting first.
        int v = a.setting ? rd(qv_backend_settings(pw)->*a.setting) : rd(wr->*a.member);
        if (a.kind == attribute_kind::unsigned_number) {
            text_row_uint(s, a.label, a.code, static_cast<unsigned>(v));
        } else {
            text_row_int(s, a.label, a.code, v);
        }
    }
}

// Serves two cases: a member of a balancer, with lb and wr set, and a protocol worker alone, where
// both are null. The second gets only the address and connection settings. pw is needed in both,
// since host, port and the settings are read from it.
void form_member(qv_ws_service_t *s, qv_status_endpoint_t *p, lb_worker_t *lb, lb_sub_worker_t *wr,
                 qv_worker_t *pw, const char *lb_name, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    const char *name = wr ? wr->name : qv_backend_name(pw);
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' producing edit form for sub worker '%s' of lb worker '%s'",
               w->name, name, lb_name);
    }
    qv_putv(s, "<hr/><h3>Edit worker settings for ", name, "</h3>\n", nullptr);
    status_start_form(s, p, "post", QV_STATUS_CMD_UPDATE, nullptr);
    // For a member, the page has an outer table with two cells: balancing values on the left,
    // protocol worker settings on the right. The tags opened here are closed by the matching test
    // on wr near the end, so the two blocks must change together.
    if (wr) {
        qv_puts(s, "<table><tbody valign=\"baseline\"><tr><th>Balancing related settings</th>\n");
        qv_puts(s, "<th>&nbsp;&nbsp;</th><th>ORX settings</th>\n");
        qv_puts(s, "</tr>\n");
        qv_puts(s, "<tr><td><table>\n");
        for (const member_attribute_t &a : all_member_attributes) {
            if (!a.setting) {
                form_row(s, lb, wr, nullptr, a);
            }
        }
        qv_puts(s, "</table>\n");
        qv_puts(s, "</td><td></td><td>\n");
    }
    qv_puts(s, "<table>\n");
    const char *host = "";
    int port = 0;
    qv_backend_address(pw, &host, &port);
    // Host and port have their own rows outside the table loop because commit_member handles them
    // together, as one address to resolve. The input names must stay the same as those read there.
    text_row_string(s, "Hostname", "vahst", host);
    text_row_int(s, port_attribute.label, port_attribute.code, port);
    for (const member_attribute_t &a : all_member_attributes) {
        if (a.setting) {
            form_row(s, lb, wr, pw, a);
        }
    }
    qv_puts(s, "</table>\n");
    if (wr) {
        qv_puts(s, "</td></tr></table>\n");
    }
    qv_puts(s, "<br/><input type=\"submit\" value=\"Update Worker\"/>\n</form>\n");
}

// The current value of one all-members attribute as an int (texts are handled apart).
int member_attribute_value(lb_sub_worker_t *wr, qv_worker_t *pw, const member_attribute_t &a) {
    if (a.member) {
        return rd(wr->*a.member);
    }
    return pw && a.setting ? rd(qv_backend_settings(pw)->*a.setting) : 0;
}

// A text attribute of a member (copied into `buf`), or null for the others.
const char *member_attribute_text(lb_worker_t *lb, lb_sub_worker_t *wr, const member_attribute_t &a,
                                  char *buf) {
    if (!a.text) {
        return nullptr;
    }
    qv_lb_copy_member_text(lb, wr->*a.text, buf);
    return buf;
}

// Shows one attribute for every member, each in an input named "val" plus the member's index: the
// third member's value is sent as val2. commit_all_members builds the same names from the same
// array, so both must walk members in the same order.
void form_all_members(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *jw,
                      const char *attribute, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    if (!attribute) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' missing request parameter '%s'", w->name,
               "att");
        return;
    }
    const member_attribute_t *att = find_attribute(attribute);
    if (!att) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' unknown attribute '%s'", w->name, attribute);
        return;
    }
    if (jw->type != QV_LB_WORKER_TYPE) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' worker type not implemented", w->name);
        return;
    }
    lb_worker_t *lb = static_cast<lb_worker_t *>(jw->private_data);
    if (!lb) {
        return;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' producing edit form for attribute '%s' [%s] of all members of "
               "lb worker '%s'",
               w->name, att->code, att->label, lb->name);
    }
    qv_putv(s, "<hr/><h3>Edit attribute '", att->label, "' for all members of load balancer ",
            lb->name, "</h3>\n", nullptr);
    status_start_form(s, p, "post", QV_STATUS_CMD_UPDATE, nullptr);
    qv_putv(s, "<table><tr><th>Balanced Worker</th><th>", att->label, "</th></tr>", nullptr);
    // Members without a protocol worker are listed too; for a setting their input shows 0, and the
    // commit skips them.
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *wr = &lb->members[i];
        qv_worker_t *pw = protocol_of(wr->worker);
        qv_putv(s, "<tr><td>", wr->name, "</td><td>\n", nullptr);
        if (att->kind == attribute_kind::activation) {
            for (int a = 0; a < 3; a++) {
                // Buttons of one member share the name val plus its index, which makes them one
                // group for the browser; with a name common to all members, only one button on the
                // whole page could be checked.
                qv_printf(s, "%s:&nbsp;<input name=\"val%u\" type=\"radio\"", activation_labels[a],
                          i);
                qv_printf(s, " value=\"%d\"", a);
                if (rd(wr->activation) == a) {
                    qv_puts(s, " checked=\"checked\"");
                }
                if (a == QV_LB_ACTIVATION_STOPPED) {
                    qv_puts(s, kConfirmStop);
                }
                qv_puts(s, a < 2 ? "/>&nbsp;|&nbsp;\n" : "/>\n");
            }
        } else {
            qv_printf(s, "<input name=\"val%u\" type=\"text\"", i);
            qv_puts(s, " ");
            char copy[QV_LB_NAME_MAX];
            if (const char *text = member_attribute_text(lb, wr, *att, copy)) {
                qv_putv(s, "value=\"", text, "\"/>\n", nullptr);
            } else {
                qv_printf(s, "value=\"%d\"/>\n", member_attribute_value(wr, pw, *att));
            }
        }
        qv_puts(s, "</td></tr>");
    }
    qv_puts(s, "</table>\n");
    qv_puts(s, "<br/><input type=\"submit\" value=\"Update Balancer\"/></form>\n");
}

// Commits.

int set_int_if_changed(qv_status_endpoint_t *p, const char *name, const char *att,
                       const char *param, int min, int max, int *field, const char *lb_name,
                       qv_logger_t *l) {
    int cur = qv_shm_load(*field);
    int i = status_get_int(p, param, cur, l);
    if (i == cur || i < min || i > max) {
        return 0;
    }
    qv_status_worker_t *w = p->worker;
    // A null lb_name means a protocol worker edited on its own, and only the wording of the log
    // depends on it.
    if (lb_name) {
        qv_log(l, QV_LOG_INFO,
               "Status worker '%s' setting '%s' for sub worker '%s' of lb worker '%s' to '%i'",
               w->name, att, name, lb_name, i);
    } else {
        qv_log(l, QV_LOG_INFO, "Status worker '%s' setting '%s' for orx worker '%s' to '%i'",
               w->name, att, name, i);
    }
    qv_shm_store(*field, i);
    return 1;
}

// Fields kept as int but compared as unsigned numbers (bit sets, sizes).
int set_uint_if_changed(qv_status_endpoint_t *p, const char *name, const char *att,
                        const char *param, unsigned min, unsigned max, int *field,
                        const char *lb_name, qv_logger_t *l) {
    unsigned cur = static_cast<unsigned>(qv_shm_load(*field));
    // The value travels through int and back, which keeps its bits. With 32-bit ints a sent -1
    // becomes 4294967295 and is compared with max as that large number, not as something below
    // min.
    unsigned i = static_cast<unsigned>(status_get_int(p, param, static_cast<int>(cur), l));
    if (i == cur || i < min || i > max) {
        return 0;
    }
    qv_status_worker_t *w = p->worker;
    if (lb_name) {
        qv_log(l, QV_LOG_INFO,
               "Status worker '%s' setting '%s' for sub worker '%s' of lb worker '%s' to '%u'",
               w->name, att, name, lb_name, i);
    } else {
        qv_log(l, QV_LOG_INFO, "Status worker '%s' setting '%s' for orx worker '%s' to '%u'",
               w->name, att, name, i);
    }
    qv_shm_store(*field, static_cast<int>(i));
    return 1;
}

// The balancer's counterpart of set_int_if_changed. changed is only ever set to true here, never
// cleared, so commit_worker can pass the same variable for every row and learn whether any of them
// changed.
void set_lb_int(qv_status_endpoint_t *p, lb_worker_t *lb, const member_attribute_t &a,
                bool &changed, qv_logger_t *l) {
    int *field = &(lb->*a.lb);
    int cur = qv_shm_load(*field);
    int i = status_get_int(p, a.code, cur, l);
    if (i == cur || i < a.min || i > a.max) {
        return;
    }
    qv_log(l, QV_LOG_INFO, "Status worker '%s' setting '%s' for lb worker '%s' to '%i'",
           p->worker->name, a.key, lb->name, i);
    qv_shm_store(*field, i);
    changed = true;
}

// A word of the choice or its digit; the log names the new value.
void set_lb_choice(qv_status_endpoint_t *p, lb_worker_t *lb, const member_attribute_t &a,
                   bool &changed, qv_logger_t *l) {
    const char *arg;
    if (!status_get_string(p, a.code, nullptr, &arg, l) || !arg) {
        return;
    }
    int *field = &(lb->*a.lb);
    int c = a.choice->code_of(arg);
    // The range test comes before the store, so a word or digit that gives a code outside a.min to
    // a.max leaves the method or other choice as it was. Choosing the current value again is not a
    // change and causes no push.
    if (c < a.min || c > a.max || c == qv_shm_load(*field)) {
        return;
    }
    // The store must come before the log call, because name_of gets the balancer, not the new
    // code, and reads the name from there.
    qv_shm_store(*field, c);
    qv_log(l, QV_LOG_INFO, "Status worker '%s' setting '%s' for lb worker '%s' to '%s'",
           p->worker->name, a.key, lb->name, a.choice->name_of(lb, l));
    changed = true;
}

// Needs no range test, unlike the number and choice setters, as the value is read as a boolean. An
// unchecked box arrives as the hidden 0 of checkbox_row, so switching off is seen as a change and
// not as a missing parameter.
void set_lb_bool(qv_status_endpoint_t *p, lb_worker_t *lb, const char *att, const char *param,
                 int *field, bool &changed, qv_logger_t *l) {
    int cur = qv_shm_load(*field);
    int i = status_get_bool(p, param, cur, l);
    if (i == cur) {
        return;
    }
    qv_log(l, QV_LOG_INFO, "Status worker '%s' setting '%s' for lb worker '%s' to '%i'",
           p->worker->name, att, lb->name, i);
    qv_shm_store(*field, i);
    changed = true;
}

// Applies the fields sent by form_worker. Each setter stores its own field at once and ignores
// values it can't accept, so one refused field does not stop the others.
void commit_worker(qv_ws_service_t *, qv_status_endpoint_t *p, qv_worker_t *jw, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    if (jw->type != QV_LB_WORKER_TYPE) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' worker type not implemented", w->name);
        return;
    }
    lb_worker_t *lb = static_cast<lb_worker_t *>(jw->private_data);
    if (!lb) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' lb structure is (null)", w->name);
        return;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' committing changes for lb worker '%s'", w->name,
               lb->name);
    }
    bool changed = false;
    for (const member_attribute_t &a : balancer_attributes) {
        switch (a.kind) {
            case attribute_kind::flag:
                set_lb_bool(p, lb, a.key, a.code, &(lb->*a.lb), changed, l);
                break;
            case attribute_kind::choice:
                set_lb_choice(p, lb, a, changed, l);
                break;
            // Must stay in step with form_worker, which likewise treats every remaining kind as a
            // signed number.
            default:
                set_lb_int(p, lb, a, changed, l);
                break;
        }
    }
    // The sequence is how other processes notice new settings: they compare it with their own and
    // pull when it differs. It is raised once for the whole commit, and only if something changed,
    // so an unchanged form costs them nothing.
    if (changed) {
        qv_shm_add(lb->sequence, 1u);
        qv_lb_push(lb, QV_TRUE, l);
    }
}

// A text attribute of a member, changed where request threads read it; true when it changed.
bool set_member_text(qv_status_endpoint_t *p, lb_worker_t *lb, lb_sub_worker_t *wr, const char *att,
                     const char *param, char *field, qv_logger_t *l) {
    const char *arg;
    // Compares only the first 63 characters. A text that differs from the stored one only after
    // that counts as unchanged. An empty text is accepted, and clears the field if it held
    // something.
    if (!status_get_string(p, param, nullptr, &arg, l) || !arg ||
        strncmp(field, arg, kTextMax) == 0) {
        return false;
    }
    qv_log(l, QV_LOG_INFO,
           "Status worker '%s' setting '%s' for sub worker '%s' of lb worker '%s' to '%s'",
           p->worker->name, att, wr->name, lb->name, arg);
    // Written through the balancer's own function and not with a plain copy, since request threads
    // may be reading the same field.
    qv_lb_set_member_text(lb, field, arg);
    return true;
}

// Accepts what qv_lb_get_activation_code understands and refuses a negative code, one above
// stopped, or the current one. True means the caller must raise the sequence numbers and, through
// note_change, do what the attribute's effect asks for.
bool set_member_activation(qv_status_endpoint_t *p, lb_sub_worker_t *wr, const char *lb_name,
                           const char *param, qv_logger_t *l) {
    const char *arg;
    if (!status_get_string(p, param, nullptr, &arg, l) || !arg) {
        return false;
    }
    int a = qv_lb_get_activation_code(arg);
    if (a < 0 || a > QV_LB_ACTIVATION_STOPPED || a == qv_shm_load(wr->activation)) {
        return false;
    }
    // Stored before logging, because qv_lb_get_activation takes the member and names the
    // activation it finds there.
    qv_shm_store(wr->activation, a);
    qv_log(l, QV_LOG_INFO,
           "Status worker '%s' setting 'activation' for sub worker '%s' of lb worker '%s' to '%s'",
           p->worker->name, wr->name, lb_name, qv_lb_get_activation(wr, l));
    return true;
}

// Changes the route and, if the member has no domain yet, takes the part before the first dot as
// its domain. A new route "east.node1" gives the domain "east"; a route without a dot sets none. A
// domain already present is kept even if the new route starts differently.
bool set_route(qv_status_endpoint_t *p, lb_worker_t *lb, lb_sub_worker_t *wr, const char *param,
               qv_logger_t *l) {
    if (!set_member_text(p, lb, wr, "route", param, wr->route, l)) {
        return false;
    }
    if (!wr->domain[0]) {
        // Reads the route back from the member after the change, so the domain comes from the text
        // as stored, not from the request's argument.
        if (const char *dot = strchr(wr->route, '.')) {
            char domain[kTextMax + 1];
            size_t n = static_cast<size_t>(dot - wr->route);
            memcpy(domain, wr->route, n);
            domain[n] = '\0';
            qv_lb_set_member_text(lb, wr->domain, domain);
        }
    }
    return true;
}

// A number of a member or of its protocol worker, with what follows its change.
bool set_number(qv_status_endpoint_t *p, lb_worker_t *lb, lb_sub_worker_t *wr, qv_worker_t *pw,
                const char *name, const member_attribute_t &a, const char *param, qv_logger_t *l) {
    const char *lb_name = lb ? lb->name : nullptr;
    int *field = a.setting ? &(qv_backend_settings(pw)->*a.setting) : &(wr->*a.member);
    // Taken before the setter overwrites the field: the time-out effect below needs to know
    // whether the value was 0, that is switched off, until now.
    int old = qv_shm_load(*field);
    const int min = static_cast<int>(a.min), max = static_cast<int>(a.max);
    bool changed = a.kind == attribute_kind::unsigned_number
                       ? set_uint_if_changed(p, name, a.key, param, static_cast<unsigned>(min),
                                             static_cast<unsigned>(max), field, lb_name, l)
                       : set_int_if_changed(p, name, a.key, param, min, max, field, lb_name, l);
    if (!changed) {
        return false;
    }
    if (a.effect == attribute_effect::pool_timeout && old == 0) {
        // Connections idle since before the time-out was switched on must not close at once.
        qv_backend_touch_idle_connections(pw);
    } else if (a.effect == attribute_effect::packet_size) {
        unsigned mps = static_cast<unsigned>(qv_shm_load(*field));
        // The balancer's maximum only grows. If it is 8192 and a member is set to 16384, it
        // becomes 16384; setting the member back to 8192 leaves it at 16384, since this code
        // doesn't look at the other members.
        if (lb && qv_shm_load(lb->max_packet_size) < mps) {
            qv_shm_store(lb->max_packet_size, mps);
        }
    }
    return true;
}

// One attribute of the table from the request parameter `param`; true when it changed. The
// member's attributes need `wr`, the protocol worker's `pw`.
bool set_attribute(qv_status_endpoint_t *p, lb_worker_t *lb, lb_sub_worker_t *wr, qv_worker_t *pw,
                   const char *name, const member_attribute_t &a, const char *param,
                   qv_logger_t *l) {
    switch (a.kind) {
        case attribute_kind::activation:
            return set_member_activation(p, wr, lb->name, param, l);
        case attribute_kind::text:
            return a.effect == attribute_effect::route_domain
                       ? set_route(p, lb, wr, param, l)
                       : set_member_text(p, lb, wr, a.key, param, wr->*a.text, l);
        default:
            return set_number(p, lb, wr, pw, name, a, param, l);
    }
}

// Marks what a changed attribute makes the commit do.
void note_change(const member_attribute_t &a, change_flags &f) {
    f.changed = true;
    if (a.effect == attribute_effect::reset_lb_values) {
        f.reset_lb_values = true;
    } else if (a.effect == attribute_effect::update_mult) {
        f.update_mult = true;
    }
}

// The member's settings and those of its protocol worker, or of a protocol worker alone.
int commit_member(qv_ws_service_t *, qv_status_endpoint_t *p, lb_worker_t *lb, lb_sub_worker_t *wr,
                  qv_worker_t *pw, change_flags &f, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    int rc = QV_TRUE;
    const char *name = wr ? wr->name : qv_backend_name(pw);
    const char *lb_name = lb ? lb->name : nullptr;
    if (QV_IS_DEBUG_LEVEL(l)) {
        if (lb) {
            qv_log(l, QV_LOG_DEBUG,
                   "Status worker '%s' committing changes for sub worker '%s' of lb worker '%s'",
                   w->name, name, lb_name);
        } else {
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' committing changes for orx worker '%s'",
                   w->name, name);
        }
    }
    for (const member_attribute_t &a : all_member_attributes) {
        // Without a balancer and member these rows are skipped, so a protocol worker alone never
        // reaches the code that uses lb or wr.
        if (!a.setting && lb && wr && set_attribute(p, lb, wr, pw, name, a, a.code, l)) {
            note_change(a, f);
        }
    }

    char current_host[QV_BACKEND_ADDRESS_TEXT];
    int port = qv_backend_latest_address(pw, current_host, sizeof current_host);
    const char *host = nullptr;
    // The port is changed in the local copy only. Host and port take effect together through
    // qv_backend_set_address once they resolve; a failed lookup leaves the old pair in place.
    if (set_int_if_changed(p, name, port_attribute.key, port_attribute.code,
                           static_cast<int>(port_attribute.min),
                           static_cast<int>(port_attribute.max), &port, lb_name, l)) {
        // A non-null host means "resolve again". With only the port changed, say 8009 to 8010, the
        // current host is resolved with 8010. If a new host was sent as well, it replaces this
        // pointer below and port already holds 8010.
        host = current_host;
    }
    const char *arg;
    if (status_get_string(p, "vahst", nullptr, &arg, l) && arg &&
        strncmp(arg, current_host, kTextMax) != 0) {
        qv_log(l, QV_LOG_INFO, "Status worker '%s' setting 'host' for sub worker '%s' to '%s'",
               w->name, name, arg);
        host = arg;
    }
    if (host) {
        struct sockaddr_in addr;
        char new_host[kTextMax + 1];
        copy_text(new_host, host);
        if (qv_resolve(new_host, port, &addr, l)) {
            qv_backend_set_address(pw, new_host, port, &addr);
            // The address counts as a change for both flags, so the settings are pushed even if
            // nothing else in the form differs.
            f.changed = f.address_change = true;
        } else {
            status_set_msg(p,
                           "Update failed (at least partially): could not resolve address "
                           "'%s:%d' for sub worker '%s'.",
                           new_host, port, name);
            qv_log(l, QV_LOG_ERROR,
                   "Status worker '%s' failed resolving address '%s:%d' for sub worker '%s'.",
                   w->name, new_host, port, name);
            // Only the result is marked. The loop below still runs, so the protocol worker
            // settings of the same form are applied despite the bad address, which is why the
            // message says "at least partially".
            rc = QV_FALSE;
        }
    }
    for (const member_attribute_t &a : all_member_attributes) {
        if (a.setting && set_attribute(p, lb, wr, pw, name, a, a.code, l)) {
            note_change(a, f);
        }
    }
    return rc;
}

// Applies one attribute to every member from the parameters val0, val1 and so on, as laid out by
// form_all_members. A missing parameter leaves its member alone, so a request may carry values for
// some members only.
void commit_all_members(qv_ws_service_t *, qv_status_endpoint_t *p, qv_worker_t *jw,
                        const char *attribute, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    if (!attribute) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' missing request parameter '%s'", w->name,
               "att");
        return;
    }
    const member_attribute_t *att = find_attribute(attribute);
    if (!att) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' unknown attribute '%s'", w->name, attribute);
        return;
    }
    if (jw->type != QV_LB_WORKER_TYPE) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' worker type not implemented", w->name);
        return;
    }
    lb_worker_t *lb = static_cast<lb_worker_t *>(jw->private_data);
    if (!lb) {
        return;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG,
               "Status worker '%s' committing changes for attribute '%s' [%s] of all members of "
               "lb worker '%s'",
               w->name, att->code, att->label, lb->name);
    }
    // One set of flags covers all members, so the balancer is recalculated and pushed once after
    // the loop, not once per member.
    change_flags f;
    for (unsigned i = 0; i < lb->member_count; i++) {
        lb_sub_worker_t *wr = &lb->members[i];
        qv_worker_t *pw = protocol_of(wr->worker);
        char param[32];
        snprintf(param, sizeof param, "val%u", i);
        // A protocol worker setting can't be stored for a member that has no protocol worker, so
        // that member is passed over. Attributes of the member itself do not need one and are
        // still applied.
        if ((att->setting && !pw) || !set_attribute(p, lb, wr, pw, wr->name, *att, param, l)) {
            continue;
        }
        // Raised only for members that really changed; the balancer's own sequence follows after
        // the loop.
        qv_shm_add(wr->sequence, 1u);
        note_change(*att, f);
    }
    // All changes come from the same attribute, so at most one of the two flags can be set and
    // else-if loses nothing. update_one_member, where many attributes mix, tests them separately.
    if (f.reset_lb_values) {
        reset_lb_values(lb, l);
    } else if (f.update_mult) {
        update_mult(lb, l);
    }
    if (f.changed) {
        qv_shm_add(lb->sequence, 1u);
        qv_lb_push(lb, QV_TRUE, l);
    }
}

// Writes straight into shared memory. The state becomes idle whatever it was, an error included,
// so a reset also takes a member out of the error state. No sequence is raised, as these are
// run-time values and not settings to be pulled.
void reset_member(lb_sub_worker_t *wr, time_t now) {
    qv_shm_lb_sub_worker_t *ms = wr->shared;
    qv_shm_store(ms->state, QV_LB_STATE_IDLE);
    qv_shm_store(ms->elected_snapshot, 0);
    qv_shm_store(ms->error_time, 0);
    qv_shm_store(ms->errors, 0u);
    qv_shm_store(ms->lbvalue, 0);
    qv_shm_reset_backend_time(ms);
    qv_backend_reset_counters(protocol_of(wr->worker), now, false);
}

// The worker a command names, with its balancer or protocol record.
struct status_target {
    const char *worker = nullptr;
    const char *sub_worker = nullptr;
    qv_worker_t *jw = nullptr;
    lb_worker_t *lb = nullptr;
    qv_worker_t *pw = nullptr;  // a protocol worker alone

    // An absent and an empty sub worker name both mean the balancer itself.
    bool names_member() const { return sub_worker && *sub_worker; }
};

// Only resolves names, without checking the worker's type or pulling settings. find_target builds
// on it; recover_worker uses it directly because it looks at the member's state before it needs
// the balancer.
int find_named(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *operation, status_target &t,
               qv_logger_t *l) {
    return fetch_worker_and_sub_worker(p, operation, &t.worker, &t.sub_worker, l) &&
           search_worker(s, p, &t.jw, t.worker, l);
}

constexpr int kNoPull = -1;

// The named balancer or protocol worker; `pull`: whether this process first takes the
// settings another process may have changed (QV_TRUE: under the lock), or kNoPull.
int find_target(qv_ws_service_t *s, qv_status_endpoint_t *p, const char *operation, int pull,
                status_target &t, qv_logger_t *l) {
    qv_status_worker_t *w = p->worker;
    if (!find_named(s, p, operation, t, l)) {
        return QV_FALSE;
    }
    if (t.jw->type == QV_LB_WORKER_TYPE) {
        if (!check_valid_lb(s, p, t.jw, t.worker, &t.lb, 0, l)) {
            return QV_FALSE;
        }
        // Different sequences mean that another process has pushed settings since this one last
        // took them. Without the pull, a form would show old values, and an update would compare
        // against them and push them back over the newer ones.
        if (pull != kNoPull && rd(t.lb->sequence) != qv_shm_load(t.lb->shared->h.sequence)) {
            qv_lb_pull(t.lb, pull, l);
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' %s lb worker '%s'%s%s", w->name, operation,
                   t.lb->name, t.names_member() ? " sub worker " : "",
                   t.names_member() ? t.sub_worker : "");
        }
        return QV_TRUE;
    }
    // The same pull rule holds for a protocol worker alone, except that the backend code compares
    // the sequences itself.
    if (is_protocol(t.jw)) {
        t.pw = protocol_of(t.jw);
        if (!t.pw) {
            qv_log(l, QV_LOG_WARNING, "Status worker '%s' aw worker is (null)", w->name);
            return QV_FALSE;
        }
        if (QV_IS_DEBUG_LEVEL(l)) {
            qv_log(l, QV_LOG_DEBUG, "Status worker '%s' %s orx worker '%s'", w->name, operation,
                   qv_backend_name(t.pw));
        }
        if (pull != kNoPull) {
            qv_backend_pull_if_changed(t.pw, pull, l);
        }
        return QV_TRUE;
    }
    if (QV_IS_DEBUG_LEVEL(l)) {
        qv_log(l, QV_LOG_DEBUG, "Status worker '%s' worker type not implemented", w->name);
    }
    return QV_FALSE;
}

// The member a command names exactly, with its protocol worker.
lb_sub_worker_t *find_member(qv_ws_service_t *s, qv_status_endpoint_t *p, const status_target &t,
                             qv_worker_t **pw, qv_logger_t *l) {
    lb_sub_worker_t *wr = nullptr;
    if (!search_sub_worker(s, p, t.jw, t.worker, &wr, t.sub_worker, nullptr, l)) {
        return nullptr;
    }
    *pw = protocol_of(wr->worker);
    if (!*pw) {
        qv_log(l, QV_LOG_WARNING, "Status worker '%s' aw worker is (null)", p->worker->name);
        return nullptr;
    }
    return wr;
}

// The settings of one member and its protocol worker, shared with the other processes.
int update_one_member(qv_ws_service_t *s, qv_status_endpoint_t *p, const status_target &t,
                      lb_sub_worker_t *wr, qv_worker_t *pw, qv_logger_t *l) {
    lb_worker_t *lb = t.lb;
    change_flags f;
    int rc = commit_member(s, p, lb, wr, pw, f, l);
    if (f.address_change) {
        qv_backend_address_changed(pw);
    }
    if (f.changed || f.address_change) {
        // Both counters go up before the push: the member's tells that this member changed, the
        // balancer's is what other processes compare first. Raising only the member's would leave
        // them without a reason to pull.
        qv_shm_add(wr->sequence, 1u);
        qv_shm_add(lb->sequence, 1u);
        qv_lb_push(lb, QV_TRUE, l);
    }
    if (f.reset_lb_values) {
        reset_lb_values(lb, l);
    }
    // Not an else: one form can change an attribute that needs the values reset and another that
    // needs the multipliers updated, and then both run.
    if (f.update_mult) {
        update_mult(lb, l);
    }
    return rc;
}

void report_member_failure(qv_status_endpoint_t *p, lb_sub_worker_t *wr, bool wildcard,
                           qv_logger_t *l) {
    qv_log(l, QV_LOG_ERROR,
           "Status worker '%s' failed updating sub worker '%s' (at least partially).%s",
           p->worker->name, wr->name, wildcard ? " Aborting further wildcard updates." : "");
    // "OK" means nobody has set a reason yet. A more exact message, such as the unresolved address
    // from commit_member, is kept.
    if (!strcmp(p->msg, "OK")) {
        status_set_msg(p, "Update failed (at least partially) for sub worker '%s'", wr->name);
    }
    if (!wildcard) {
        return;
    }
    // The message may point to a constant text, which can't be appended to. It is copied into
    // msg_buf first, and msg is set to the buffer after the suffix is added.
    if (p->msg != p->msg_buf) {
        snprintf(p->msg_buf, sizeof p->msg_buf, "%s", p->msg);
    }
    size_t n = strlen(p->msg_buf);
    // Appends from the terminator on with only the space that is left, so a long message cuts the
    // suffix short and does not run past the buffer.
    snprintf(p->msg_buf + n, sizeof p->msg_buf - n, "%s", " Aborting further wildcard updates.");
    p->msg = p->msg_buf;
}

// The named member, or every member matching a pattern, stopping at the first failure.
int update_members(qv_ws_service_t *s, qv_status_endpoint_t *p, const status_target &t,
                   qv_logger_t *l) {
    bool wildcard = status_has_wildcard(t.sub_worker);
    unsigned idx = 0;
    bool found = false;
    for (;;) {
        lb_sub_worker_t *wr = nullptr;
        if (!search_sub_worker(s, p, t.jw, t.worker, &wr, t.sub_worker, wildcard ? &idx : nullptr,
                               l)) {
            // The search also returns false when the matches run out, so found tells the normal
            // end of a pattern from a name that matched nothing. The message is set to "OK" for
            // the first case only.
            if (!found) {
                return QV_FALSE;
            }
            p->msg = "OK";
            return QV_TRUE;
        }
        found = true;
        qv_worker_t *pw = protocol_of(wr->worker);
        if (!pw) {
            qv_log(l, QV_LOG_WARNING, "Status worker '%s' aw worker is (null)", p->worker->name);
            return QV_FALSE;
        }
        if (!update_one_member(s, p, t, wr, pw, l)) {
            report_member_failure(p, wr, wildcard, l);
            return QV_FALSE;
        }
        if (!wildcard) {
            return QV_TRUE;
        }
    }
}

// The update of a protocol worker that is edited without a balancer. commit_member gets null for
// lb and wr and so handles only address and settings. There are no balancer sequences to raise;
// qv_backend_settings_changed takes the place of the push.
int update_orx(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_worker_t *pw, qv_logger_t *l) {
    change_flags f;
    int rc = commit_member(s, p, nullptr, nullptr, pw, f, l);
    if (f.address_change) {
        qv_backend_address_changed(pw);
    }
    // Tested before rc is looked at, so settings stored alongside an address that did not resolve
    // are still announced.
    if (f.changed || f.address_change) {
        qv_backend_settings_changed(pw, l);
    }
    if (!rc) {
        qv_log(l, QV_LOG_ERROR,
               "Status worker '%s' failed updating worker '%s' (at least partially).",
               p->worker->name, qv_backend_name(pw));
        if (!strcmp(p->msg, "OK")) {
            status_set_msg(p, "Update failed (at least partially) for worker '%s'",
                           qv_backend_name(pw));
        }
    }
    return rc;
}

}  // namespace

// Chooses one of three forms: the balancer, or one attribute of all its members if "att" is
// present; a single member; or a protocol worker alone. It changes no settings. The pull is made
// with QV_FALSE, as an edit does not run under the lock.
int edit_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    status_target t;
    int rc = find_target(s, p, "editing", QV_FALSE, t, l);
    if (rc && t.lb && !t.names_member()) {
        const char *att;
        if (status_get_string(p, "att", nullptr, &att, l)) {
            form_all_members(s, p, t.jw, att, l);
        } else {
            form_worker(s, p, t.jw, l);
        }
    } else if (rc && t.lb) {
        qv_worker_t *pw = nullptr;
        lb_sub_worker_t *wr = find_member(s, p, t, &pw, l);
        if (wr) {
            form_member(s, p, t.lb, wr, pw, t.worker, l);
        } else {
            // The target was found but the named member, or its protocol worker, was not, so the
            // command must report failure and not an empty page.
            rc = QV_FALSE;
        }
    } else if (rc) {
        form_member(s, p, nullptr, nullptr, t.pw, t.worker, l);
    }
    return rc;
}

namespace {

// The row of a numeric edit parameter, of any of the console's tables.
const member_attribute_t *numeric_edit(const char *code) {
    if (!code) {
        return nullptr;
    }
    auto numeric = [code](const member_attribute_t &a) {
        return (a.kind == attribute_kind::number || a.kind == attribute_kind::unsigned_number) &&
               !strcmp(a.code, code);
    };
    for (const member_attribute_t &a : all_member_attributes) {
        if (numeric(a)) {
            return &a;
        }
    }
    for (const member_attribute_t &a : balancer_attributes) {
        if (numeric(a)) {
            return &a;
        }
    }
    return numeric(port_attribute) ? &port_attribute : nullptr;
}

// A number outside what its attribute accepts refuses the whole update with the reason
// before anything is changed: an "OK" that changed nothing would hide the mistake.
bool edit_in_range(qv_status_endpoint_t *p, qv_logger_t *l) {
    qv_map_t *m = p->req_params;
    const char *att = nullptr;
    status_get_string(p, "att", nullptr, &att, l);
    for (int i = 0; m && i < qv_map_size(m); i++) {
        const char *name = qv_map_name_at(m, i);
        const char *value = static_cast<const char *>(qv_map_value_at(m, i));
        // In a form for all members, val0, val1 and so on say nothing about the attribute; "att"
        // does, so their range comes from it. The digit test keeps other names that begin with
        // "val" from being treated this way.
        bool per_member = !strncmp(name, "val", 3) && isdigit(static_cast<unsigned char>(name[3]));
        const member_attribute_t *e = value ? numeric_edit(per_member ? att : name) : nullptr;
        if (!e) {
            continue;
        }
        long long v = atoi(value);
        // Both bounds are allowed. For a range of 0 to 100, 100 passes, while 101 refuses the
        // request. The setters would silently ignore 101 and apply the rest, so this test has to
        // come before the first commit.
        if (v < e->min || v > e->max) {
            status_set_msg(p, "%s (%s) %lld is outside %lld-%lld; nothing was changed", name,
                           e->key, v, e->min, e->max);
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks ranges first, then pulls, then commits; the check must stay ahead of everything that
// stores a value. The pull is made with QV_TRUE, so the caller must hold the lock. Unlike edit,
// reset and recover, the member name may be a pattern here.
int update_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    if (!edit_in_range(p, l)) {
        return QV_FALSE;
    }
    status_target t;
    int rc = find_target(s, p, "updating", QV_TRUE, t, l);
    if (rc && t.lb && !t.names_member()) {
        const char *att;
        if (status_get_string(p, "att", nullptr, &att, l)) {
            commit_all_members(s, p, t.jw, att, l);
        } else {
            commit_worker(s, p, t.jw, l);
        }
    } else if (rc && t.lb) {
        rc = update_members(s, p, t, l);
    } else if (rc) {
        rc = update_orx(s, p, t.pw, l);
    }
    return rc;
}

// Clears counters and state for a balancer with all its members, for one member, or for a protocol
// worker alone. It works on shared run-time values only, so it asks for no pull and raises no
// sequence.
int reset_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    status_target t;
    int rc = find_target(s, p, "resetting", kNoPull, t, l);
    time_t now = qv_now();
    if (rc && t.lb && !t.names_member()) {
        // The balancer's own busy maximum and reset time belong to a reset of the whole balancer;
        // resetting a single member leaves both untouched.
        qv_shm_store(t.lb->shared->max_busy, 0);
        qv_shm_store(t.lb->shared->last_reset, static_cast<qv_shm_time_t>(now));
        for (unsigned i = 0; i < t.lb->member_count; i++) {
            reset_member(&t.lb->members[i], now);
        }
    } else if (rc && t.lb) {
        lb_sub_worker_t *wr = nullptr;
        rc = search_sub_worker(s, p, t.jw, t.worker, &wr, t.sub_worker, nullptr, l);
        if (rc) {
            reset_member(wr, now);
        }
    } else if (rc) {
        qv_backend_reset_counters(t.pw, now, true);
    }
    return rc;
}

// Moves a member from the error state to recover, and refuses any other state. It needs a member
// name and returns QV_FALSE with nothing changed if any lookup or check fails. Other than reset,
// it keeps the member's counters and error count.
int recover_worker(qv_ws_service_t *s, qv_status_endpoint_t *p, qv_logger_t *l) {
    QV_TRACE_SCOPE(l);
    qv_status_worker_t *w = p->worker;
    status_target t;
    lb_sub_worker_t *wr = nullptr;
    if (!find_named(s, p, "recovering", t, l) ||
        !search_sub_worker(s, p, t.jw, t.worker, &wr, t.sub_worker, nullptr, l)) {
        return QV_FALSE;
    }
    // Checked before anything is written: setting recover on a member that is idle or busy would
    // replace a state that has nothing wrong with it.
    if (qv_shm_load(wr->shared->state) != QV_LB_STATE_ERROR) {
        qv_log(l, QV_LOG_WARNING,
               "Status worker '%s' could not mark worker '%s' sub worker '%s' for recovery - "
               "state %s is not an error state",
               w->name, t.worker, t.sub_worker, qv_lb_get_state(wr, l));
        return QV_FALSE;
    }
    lb_worker_t *lb = nullptr;
    if (!check_valid_lb(s, p, t.jw, t.worker, &lb, 0, l)) {
        return QV_FALSE;
    }
    // The method may have been changed by another process; the command holds the lock.
    if (rd(lb->sequence) != qv_shm_load(lb->shared->h.sequence)) {
        qv_lb_pull(lb, QV_TRUE, l);
    }
    // A recovered member starts level with the busiest one instead of drawing every request.
    if (!qv_lb_method(qv_shm_load(lb->method)).in_flight) {
        uint64_t max = 0;
        for (unsigned i = 0; i < lb->member_count; i++) {
            uint64_t v = qv_shm_load(lb->members[i].shared->lbvalue);
            if (v > max) {
                max = v;
            }
        }
        qv_shm_store(wr->shared->lbvalue, max);
    }
    qv_backend_clear_reply_timeouts(protocol_of(wr->worker));
    // The state is stored last, after lbvalue and the time-out count. Other processes read the
    // same shared memory, and with the opposite order one could see the member as recovering while
    // it still had its old low value.
    qv_shm_store(wr->shared->state, QV_LB_STATE_RECOVER);
    qv_log(l, QV_LOG_INFO, "Status worker '%s' marked worker '%s' sub worker '%s' for recovery",
           w->name, t.worker, t.sub_worker);
    return QV_TRUE;
}
