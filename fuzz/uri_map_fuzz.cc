// Fuzzes the URI map: rules and their extensions, lookups with host prefixes, and the
// mapping file reader with reload.
//
// Input: one flag byte, then lines. Flag bit 0 selects the mode:
//   0: rule lines ("pattern=value", source taken from the flag bits) up to an empty line,
//      then lookup lines ("uri" or "vhost<TAB>uri");
//   1: the rest is written as a mapping file, loaded, then its names are looked up.
// Flag bit 1 switches reject_unsafe on.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/qv_log.h"
#include "urimap/qv_uri_worker_map.h"

namespace {

qv_worker_t g_lb{};
qv_worker_t g_plain{};
const char *const kMembers[] = {"m1", "m2", "m3", "m4"};

qv_worker_t *find(const char *name, qv_logger_t *) {
    if (strncmp(name, "lb", 2) == 0) {
        return &g_lb;
    }
    return name[0] == 'x' ? nullptr : &g_plain;
}
int member_count(qv_worker_t *) {
    return 4;
}
const char *member_name(qv_worker_t *, int i) {
    return kMembers[i];
}

qv_logger_t *logger() {
    static qv_logger_t *l = [] {
        qv_logger_t *lg = nullptr;
        // Trace level runs every log line and its arguments.
        qv_open_file_logger(&lg, "/dev/null", QV_LOG_TRACE_LEVEL);
        g_lb.type = QV_LB_WORKER_TYPE;
        g_plain.type = QV_ORX13_WORKER_TYPE;
        return lg;
    }();
    return l;
}

std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t end = s.find('\n', pos);
        if (end == std::string_view::npos) {
            end = s.size();
        }
        out.emplace_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

void look_up(qv_uri_map_t *m, const std::string &line, qv_logger_t *l) {
    std::string vhost, uri = line;
    size_t tab = line.find('\t');
    if (tab != std::string::npos) {
        vhost = line.substr(0, tab);
        uri = line.substr(tab + 1);
    }
    qv_rule_extension_t *ext = nullptr;
    int index = -1;
    const char *w = map_uri_to_worker_ext(
        m, uri.c_str(), tab == std::string::npos ? nullptr : vhost.c_str(), &ext, &index, l);
    if (w) {
        // Touch what a host would copy into the request.
        volatile size_t sink = strlen(w) + static_cast<size_t>(ext->reply_timeout);
        for (int i = 0; i < ext->fail_on_status_count; i++) {
            sink = sink + static_cast<size_t>(ext->fail_on_status[i]);
        }
        for (int i = 0; i < ext->activation_count; i++) {
            sink = sink + static_cast<size_t>(ext->activation[i]);
        }
        (void)sink;
        if (get_uri_to_worker_ext(m, index) != ext) {
            abort();
        }
    }
    int g = uri_worker_map_acquire(m);
    char buf[QV_URI_MAP_MATCH_TEXT_SIZE];
    for (int i = 0; i < m->size[g]; i++) {
        uri_worker_map_get_match(m->rules[g][i], buf);
        uri_worker_map_get_source(m->rules[g][i]);
    }
    uri_worker_map_release(m, g);
}

void rules_and_lookups(qv_uri_map_t *m, const std::vector<std::string> &lines, uint8_t flags,
                       qv_logger_t *l) {
    size_t i = 0;
    int n = 0;
    for (; i < lines.size() && !lines[i].empty(); i++, n++) {
        const std::string &line = lines[i];
        size_t eq = line.find('=');
        std::string pattern = line.substr(0, eq);
        std::string value = eq == std::string::npos ? "w" : line.substr(eq + 1);
        int source = (flags >> 2) + n;
        source = source % 6 - 1;  // includes out-of-range sources
        uri_worker_map_add(m, pattern.c_str(), value.c_str(), source, l);
    }
    uri_worker_map_ext(m, l);
    uri_worker_map_switch(m, l);
    for (i++; i < lines.size(); i++) {
        look_up(m, lines[i], l);
    }
}

void mapping_file(qv_uri_map_t *m, std::string_view data, qv_logger_t *l) {
    // A file in memory, named through /proc: nothing is left behind however the run ends.
    static std::string path = [] {
        int fd = memfd_create("uri_map_fuzz", 0);
        if (fd < 0) {
            abort();
        }
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        return;
    }
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    uri_worker_map_add(m, "/mounted/*", "w;fail_on_status=500", QV_SOURCE_WORKERDEF, l);
    uri_worker_map_ext(m, l);
    uri_worker_map_switch(m, l);
    m->file = path.data();
    uri_worker_map_update(m, 1, l);
    look_up(m, "/mounted/x", l);
    for (const std::string &line : split_lines(data)) {
        look_up(m, line.substr(0, line.find('=')), l);
    }
    // A second load replaces the file rules and carries the mounted one over.
    m->modified = 0;
    uri_worker_map_update(m, 1, l);
    look_up(m, "/mounted/x", l);
    m->file = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 16384) {
        return 0;
    }
    qv_logger_t *l = logger();
    uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    qv_uri_map_t *m = nullptr;
    if (!uri_worker_map_alloc(&m, nullptr, l)) {
        return 0;
    }
    uri_worker_map_workers_t workers{find, member_count, member_name};
    uri_worker_map_set_workers(m, &workers);
    m->reject_unsafe = (flags & 2) != 0;
    if (flags & 1) {
        mapping_file(m, rest, l);
    } else {
        rules_and_lookups(m, split_lines(rest), flags, l);
    }
    uri_worker_map_free(&m, l);
    return 0;
}
