#include "nshost_conf.h"

#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "nshost_file.h"
#include "nshost_listen.h"
#include "nshost_log.h"
#include "nshost_pblock.h"

namespace nshost {

// The table ends with an entry whose name is null; find_builtin relies on that to stop.
extern const Builtin kBuiltins[];  // nshost_builtin.cc

// Allocated at the first call and not deleted, so the pblocks that directives point to stay valid
// even while static objects are destroyed at exit.
Arena &config_arena() {
    static Arena *a = new Arena(8192);
    return *a;
}

namespace {

std::unordered_map<std::string, FuncPtr> &functions() {
    static auto *m = new std::unordered_map<std::string, FuncPtr>();
    return *m;
}

// Returns a narrower view of the same characters, so the result lives no longer than the string
// behind s. The casts matter because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A single value, quoted or bare, with nothing after it.
bool single_value(std::string_view s, std::string *out) {
    s = trim(s);
    if (s.empty()) {
        return false;
    }
    if (s.front() == '"') {
        // The length test catches a lone quote, which is both first and last character. A pair of
        // quotes with nothing between them passes and yields an empty value.
        if (s.size() < 2 || s.back() != '"') {
            return false;
        }
        *out = std::string(s.substr(1, s.size() - 2));
        return true;
    }
    for (char ch : s) {
        if (std::isspace(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    *out = std::string(s);
    return true;
}

bool parse_uint(const std::string &s, uint64_t max, uint64_t *out) {
    // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the multiplication
    // in the loop cannot wrap. Signs and blanks fail the digit test, and out is untouched on
    // failure.
    if (s.empty() || s.size() > 19) {
        return false;
    }
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Seconds, fractions allowed ("0.25"), into milliseconds.
bool parse_seconds(const std::string &s, int *ms) {
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would make a good
    // number look bad.
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // Written as !(v > 0) so that NaN is refused together with zero and negative numbers. The
    // upper bound of one day also refuses infinity and keeps the product with 1000 well inside an
    // int.
    if (errno || end == s.c_str() || *end || !(v > 0) || v > 86400) {
        return false;
    }
    *ms = static_cast<int>(std::lround(v * 1000));
    // A tiny positive value such as 0.0004 rounds to 0 ms; it is raised to 1 so that an accepted
    // timeout is at least one millisecond.
    if (*ms < 1) {
        *ms = 1;
    }
    return true;
}

bool parse_bool(const std::string &s, bool *out) {
    if (iequals(s, "on") || iequals(s, "yes") || iequals(s, "true") || s == "1") {
        *out = true;
        return true;
    }
    if (iequals(s, "off") || iequals(s, "no") || iequals(s, "false") || s == "0") {
        *out = false;
        return true;
    }
    return false;
}

// With dir "/etc/ns", "logs/err" becomes "/etc/ns/logs/err", while an absolute path is kept. An
// empty path stays empty, because an empty log name has its own meaning in HostConfig.
std::string resolve_path(const std::string &dir, const std::string &p) {
    if (p.empty() || p[0] == '/') {
        return p;
    }
    return dir + "/" + p;
}

bool make_directive(const std::string &kind, std::string_view args, const std::string &file,
                    int line, Directive *d, std::string *err) {
    // parse_params reads up to a NUL, which a view into the middle of a line does not provide,
    // hence the copy.
    std::string args_s(args);
    pblock *pb = pb_create(&config_arena(), 11);
    std::string perr;
    if (!pb || !parse_params(args_s.c_str(), pb, &perr)) {
        *err = file + ":" + std::to_string(line) + ": " + perr;
        return false;
    }
    const char *fn = pb_findval(pb, "fn");
    if (!fn || !*fn) {
        *err = file + ":" + std::to_string(line) + ": " + kind + " without fn=\"...\"";
        return false;
    }
    // The directive is filled in only after the parameters parsed and fn was found. Its pb belongs
    // to the configuration arena, so copying or moving a Directive just copies the pointer.
    d->kind = kind;
    d->fn_name = fn;
    d->pb = pb;
    d->file = file;
    d->line = line;
    return true;
}

}  // namespace

bool parse_log_format(std::string_view format, LogFormat *out, std::string *err) {
    static const struct {
        std::string_view prefix;
        LogPiece::Block block;
    } kBlocks[] = {{"Req->vars.", LogPiece::ReqVars},
                   {"Req->reqpb.", LogPiece::ReqReqpb},
                   {"Req->headers.", LogPiece::ReqHeaders},
                   {"Req->srvhdrs.", LogPiece::ReqSrvhdrs},
                   {"Ses->client.", LogPiece::SesClient}};
    out->clear();
    std::vector<LogPiece> word;
    auto text = [&](std::string_view t) {
        if (word.empty() || word.back().block != LogPiece::Text) {
            word.push_back({LogPiece::Text, ""});
        }
        word.back().text += t;
    };
    for (size_t i = 0; i < format.size();) {
        char ch = format[i];
        if (ch == ' ' || ch == '\t') {
            if (!word.empty()) {
                out->push_back(std::move(word));
                word.clear();
            }
            i++;
            continue;
        }
        if (ch != '%') {
            text(format.substr(i, 1));
            i++;
            continue;
        }
        size_t end = format.find('%', i + 1);
        if (end == std::string_view::npos) {
            *err = "a '%' without its closing '%' (write %% for the character)";
            return false;
        }
        std::string_view item = format.substr(i + 1, end - i - 1);
        i = end + 1;
        if (item.empty()) {
            text("%");
            continue;
        }
        bool known = false;
        for (const auto &b : kBlocks) {
            if (item.size() > b.prefix.size() && item.substr(0, b.prefix.size()) == b.prefix) {
                word.push_back({b.block, std::string(item.substr(b.prefix.size()))});
                known = true;
            }
        }
        if (!known) {
            *err = "unknown item %" + std::string(item) +
                   "% (known: %Req->vars.NAME%, %Req->reqpb.NAME%, %Req->headers.NAME%, "
                   "%Req->srvhdrs.NAME%, %Ses->client.NAME%)";
            return false;
        }
    }
    if (!word.empty()) {
        out->push_back(std::move(word));
    }
    return true;
}

namespace {

// The limits on request bodies and how they are buffered or streamed; false when `key` is
// none of those directives.
bool body_directive(std::string_view key, const std::string &v, const std::string &dir,
                    HostConfig *c, bool *ok) {
    uint64_t n = 0;
    if (iequals(key, "BodyTimeout")) {
        *ok = parse_seconds(v, &c->body_timeout_ms);
    } else if (iequals(key, "BodyMinRate")) {
        *ok = parse_uint(v, 1u << 30, &n);
        c->body_min_rate = static_cast<unsigned>(n);
    } else if (iequals(key, "MaxBodySize")) {
        *ok = parse_uint(v, UINT64_MAX / 2, &n);
        c->max_body_size = n;
    } else if (iequals(key, "ChunkedBodyBufferSize")) {
        *ok = parse_uint(v, size_t{1} << 30, &n);
        c->max_chunked_body = n;
    } else if (iequals(key, "BodyBufferSize")) {
        *ok = parse_uint(v, UINT64_MAX / 2, &n);
        c->body_buffer_size = n;
    } else if (iequals(key, "BodyMemorySize")) {
        *ok = parse_uint(v, size_t{1} << 30, &n);
        c->body_memory_size = n;
    } else if (iequals(key, "BodyTempDir")) {
        c->body_temp_dir = resolve_path(dir, v);
    } else if (iequals(key, "BodyTempTotal")) {
        *ok = parse_uint(v, UINT64_MAX / 2, &n);
        c->body_temp_total = n;
    } else if (iequals(key, "StreamedBodyTimeout")) {
        *ok = parse_seconds(v, &c->streamed_body_timeout_ms);
    } else if (iequals(key, "StreamedBodyThreads")) {
        *ok = parse_uint(v, 100, &n) && n > 0;
        c->streamed_body_threads = static_cast<unsigned>(n);
    } else {
        return false;
    }
    return true;
}

bool load_magnus(const std::string &dir, HostConfig *c, std::string *err) {
    const std::string file = dir + "/magnus.conf";
    std::vector<std::string> lines;
    if (!read_own_lines(file, &lines, err)) {
        return false;
    }
    for (size_t i = 0; i < lines.size(); i++) {
        const int line = static_cast<int>(i + 1);
        std::string_view l = trim(lines[i]);
        if (l.empty() || l[0] == '#') {
            continue;
        }
        size_t sp = 0;
        while (sp < l.size() && !std::isspace(static_cast<unsigned char>(l[sp]))) {
            sp++;
        }
        std::string_view key = l.substr(0, sp);
        std::string_view rest = trim(l.substr(sp));
        const std::string at = file + ":" + std::to_string(line) + ": ";
        if (iequals(key, "Init")) {
            Directive d;
            if (!make_directive("Init", rest, file, line, &d, err)) {
                return false;
            }
            c->inits.push_back(std::move(d));
            continue;
        }
        if (iequals(key, "AccessLogFormat")) {
            std::string why;
            if (!parse_log_format(rest, &c->access_format, &why)) {
                *err = at + "AccessLogFormat: " + why;
                return false;
            }
            continue;
        }
        std::string v;
        if (!single_value(rest, &v)) {
            *err = at + std::string(key) + " needs exactly one value";
            return false;
        }
        uint64_t n = 0;
        bool ok = true;
        if (iequals(key, "Port")) {
            ok = parse_uint(v, 65535, &n);
            c->port = static_cast<int>(n);
        } else if (iequals(key, "Listen")) {
            ok = valid_listen_address(v);
            c->listen_address = v;
        } else if (iequals(key, "PidFile")) {
            c->pid_file = resolve_path(dir, v);
        } else if (iequals(key, "ServerName")) {
            c->server_name = v;
        } else if (iequals(key, "ErrorLog")) {
            c->error_log = resolve_path(dir, v);
        } else if (iequals(key, "AccessLog")) {
            c->access_log = resolve_path(dir, v);
        } else if (iequals(key, "Threads")) {
            ok = parse_uint(v, 4096, &n) && n > 0;
            c->threads = static_cast<int>(n);
        } else if (iequals(key, "Processes")) {
            ok = parse_uint(v, 256, &n) && n > 0;
            c->processes = static_cast<int>(n);
        } else if (iequals(key, "KeepAliveTimeout")) {
            ok = parse_seconds(v, &c->keepalive_timeout_ms);
        } else if (iequals(key, "IOTimeout")) {
            ok = parse_seconds(v, &c->io_timeout_ms);
        } else if (iequals(key, "HeaderTimeout")) {
            ok = parse_seconds(v, &c->header_timeout_ms);
        } else if (iequals(key, "StopTimeout")) {
            ok = parse_seconds(v, &c->stop_timeout_ms);
        } else if (iequals(key, "MaxHeaderSize")) {
            ok = parse_uint(v, 1 << 20, &n) && n >= 256;
            c->max_header_size = n;
        } else if (iequals(key, "MaxUriSize")) {
            ok = parse_uint(v, 1 << 20, &n) && n >= 64;
            c->max_uri_size = n;
        } else if (iequals(key, "MaxHeaders")) {
            ok = parse_uint(v, 10000, &n) && n > 0;
            c->max_headers = static_cast<unsigned>(n);
        } else if (iequals(key, "MaxConnections")) {
            ok = parse_uint(v, 1000000, &n) && n > 0;
            c->max_connections = static_cast<unsigned>(n);
        } else if (iequals(key, "DNS")) {
            ok = parse_bool(v, &c->dns);
        } else if (body_directive(key, v, dir, c, &ok)) {
        } else {
            *err = at + "unknown directive \"" + std::string(key) + "\"";
            return false;
        }
        if (!ok) {
            *err = at + "invalid value \"" + v + "\" for " + std::string(key);
            return false;
        }
    }
    return true;
}

bool load_obj(const std::string &dir, HostConfig *c, std::string *err) {
    const std::string file = dir + "/obj.conf";
    std::vector<std::string> lines;
    if (!read_own_lines(file, &lines, err)) {
        return false;
    }
    bool in_object = false;
    bool seen_default = false;
    for (size_t i = 0; i < lines.size(); i++) {
        const int line = static_cast<int>(i + 1);
        const std::string at = file + ":" + std::to_string(line) + ": ";
        std::string_view l = trim(lines[i]);
        if (l.empty() || l[0] == '#') {
            continue;
        }
        if (l.size() >= 7 && iequals(l.substr(0, 7), "<Object")) {
            if (in_object) {
                *err = at + "nested <Object>";
                return false;
            }
            std::string_view inner = l.substr(7);
            if (inner.empty() || inner.back() != '>') {
                *err = at + "<Object ...> not closed with '>'";
                return false;
            }
            inner.remove_suffix(1);
            std::string inner_s(inner);
            pblock *pb = pb_create(&config_arena(), 3);
            std::string perr;
            if (!parse_params(inner_s.c_str(), pb, &perr)) {
                *err = at + perr;
                return false;
            }
            const char *name = pb_findval(pb, "name");
            if (!name || std::strcmp(name, "default") != 0 || pb_findval(pb, "ppath")) {
                *err = at + "only <Object name=\"default\"> is supported";
                return false;
            }
            if (seen_default) {
                *err = at + "the default object is defined twice";
                return false;
            }
            in_object = seen_default = true;
            continue;
        }
        if (iequals(l, "</Object>")) {
            if (!in_object) {
                *err = at + "</Object> without <Object>";
                return false;
            }
            in_object = false;
            continue;
        }
        size_t sp = 0;
        while (sp < l.size() && !std::isspace(static_cast<unsigned char>(l[sp]))) {
            sp++;
        }
        std::string_view key = l.substr(0, sp);
        std::vector<Directive> *list = nullptr;
        std::string kind;
        if (iequals(key, "PathCheck")) {
            list = &c->path_checks;
            kind = "PathCheck";
        } else if (iequals(key, "Service")) {
            list = &c->services;
            kind = "Service";
        } else {
            *err = at + "unknown directive \"" + std::string(key) + "\"";
            return false;
        }
        if (!in_object) {
            *err = at + kind + " outside <Object name=\"default\">";
            return false;
        }
        Directive d;
        if (!make_directive(kind, l.substr(sp), file, line, &d, err)) {
            return false;
        }
        list->push_back(std::move(d));
    }
    if (in_object) {
        *err = file + ": <Object> not closed";
        return false;
    }
    return true;
}

}  // namespace

std::string g_conf_dir;  // for built-ins that resolve relative paths

// Each round skips blanks, reads a name, then its value, and inserts the pair at once. Text of
// blanks only is valid and adds nothing. Pairs inserted before a syntax error remain in pb, so a
// caller should drop the block on failure.
bool parse_params(const char *text, pblock *pb, std::string *err) {
    const char *p = text;
    for (;;) {
        while (*p && std::isspace(static_cast<unsigned char>(*p))) {
            p++;
        }
        if (!*p) {
            return true;
        }
        const char *k = p;
        while (*p && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' ||
                      *p == '.')) {
            p++;
        }
        // The '=' must follow the name directly: "fn=x" is read, "fn = x" is refused, and so is
        // "=x" with its empty name. The message quotes at most 40 characters of the rest.
        if (p == k || *p != '=') {
            *err = std::string("expected name=value at \"") + std::string(k).substr(0, 40) + "\"";
            return false;
        }
        std::string_view key(k, static_cast<size_t>(p - k));
        p++;
        std::string value;
        if (*p == '"') {
            p++;
            while (*p && *p != '"') {
                if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) {
                    p++;
                }
                value.push_back(*p++);
            }
            if (*p != '"') {
                *err = "unterminated quoted value for " + std::string(key);
                return false;
            }
            p++;
            if (*p && !std::isspace(static_cast<unsigned char>(*p))) {
                *err = "no space after the value of " + std::string(key);
                return false;
            }
        } else {
            // A bare value runs to the next blank and may be empty, as in "a=". Quotes and
            // backslashes inside it are ordinary characters.
            while (*p && !std::isspace(static_cast<unsigned char>(*p))) {
                value.push_back(*p++);
            }
        }
        if (!pb_insert(pb, key, value)) {
            *err = "out of memory";
            return false;
        }
    }
}

// The directory is stored before parsing, since load_modules later resolves relative shlib paths
// against it. obj.conf is not opened when magnus.conf fails.
bool load_config(const std::string &conf_dir, HostConfig *c, std::string *err) {
    c->conf_dir = conf_dir;
    g_conf_dir = conf_dir;
    return load_magnus(conf_dir, c, err) && load_obj(conf_dir, c, err);
}

void register_function(const std::string &name, FuncPtr fn) {
    functions()[name] = fn;
}

FuncPtr find_function(const std::string &name) {
    auto it = functions().find(name);
    return it == functions().end() ? nullptr : it->second;
}

const Builtin *find_builtin(const std::string &name) {
    for (const Builtin *b = kBuiltins; b->name; b++) {
        if (name == b->name) {
            return b;
        }
    }
    return nullptr;
}

namespace {

// Init fn="load-modules" shlib="..." funcs="a,b,c"
bool load_modules(const Directive &d, std::string *err) {
    const char *shlib = pb_findval(d.pb, "shlib");
    const char *funcs = pb_findval(d.pb, "funcs");
    if (!shlib || !funcs) {
        *err = d.where() + ": load-modules needs shlib and funcs";
        return false;
    }
    std::string path = resolve_path(g_conf_dir, shlib);
    std::string why;
    if (path.find('/') != std::string::npos && !is_regular_file(path, &why)) {
        *err = d.where() + ": " + why;
        return false;
    }
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
        const char *e = dlerror();
        *err = d.where() + ": cannot load " + path + ": " + (e ? e : "unknown error");
        return false;
    }
    std::string_view list(funcs);
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string name(trim(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (name.empty()) {
            continue;
        }
        void *sym = dlsym(h, name.c_str());
        if (!sym) {
            *err = d.where() + ": " + path + " has no function " + name;
            return false;
        }
        register_function(name, reinterpret_cast<FuncPtr>(sym));
    }
    return true;
}

}  // namespace

// Each function is looked up just before its call, not in a pass beforehand, so an Init line can
// use what a load-modules line above it registered. Built-ins are not searched here, apart from
// load-modules itself.
bool run_inits(HostConfig &c, std::string *err) {
    for (Directive &d : c.inits) {
        if (d.fn_name == "load-modules") {
            if (!load_modules(d, err)) {
                return false;
            }
            continue;
        }
        d.fn = find_function(d.fn_name);
        if (!d.fn) {
            *err = d.where() + ": Init function \"" + d.fn_name + "\" is not loaded";
            return false;
        }
        // No connection exists at start-up, so the function gets null for session and request.
        // REQ_NOACTION counts as success too.
        int rc = d.fn(d.pb, nullptr, nullptr);
        if (rc != REQ_PROCEED && rc != REQ_NOACTION) {
            *err =
                d.where() + ": Init fn=\"" + d.fn_name + "\" failed (" + std::to_string(rc) + ")";
            return false;
        }
    }
    return true;
}

// On success each directive has either builtin or fn set, which Directive::call relies on without
// a test. Built-ins are searched first, so a module function of the same name does not replace
// one.
bool resolve_directives(HostConfig &c, std::string *err) {
    for (auto *list : {&c.path_checks, &c.services}) {
        for (Directive &d : *list) {
            d.builtin = find_builtin(d.fn_name);
            if (d.builtin) {
                std::string perr;
                // prepare is optional and runs once per directive, not once per function. It gives
                // only the reason; the file and line are added here.
                if (d.builtin->prepare && !d.builtin->prepare(d, &perr)) {
                    *err = d.where() + ": " + perr;
                    return false;
                }
                continue;
            }
            d.fn = find_function(d.fn_name);
            if (!d.fn) {
                *err = d.where() + ": function \"" + d.fn_name + "\" is not loaded";
                return false;
            }
        }
    }
    return true;
}

}  // namespace nshost
