// Functions built into the server: basic-auth (PathCheck) and send-file (Service). They are
// written like plug-in functions and reach the server through the same dispatch table.
#include <crypt.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nsapi/nsapi30.h"
#include "nshost_conf.h"
#include "nshost_file.h"
#include "nshost_log.h"
#include "nshost_shexp.h"

namespace nshost {

// Provides two server functions through the table at the end: one checks basic credentials against
// a user file, the other serves files below a root directory. Each has a prepare step, which
// validates the directive's parameters, explains a failure in err and leaves its state in d.state,
// and a run step, which casts that state back and only reads it. Prepare must therefore have
// succeeded before run is called. Both run steps return REQ_NOACTION when the directive does not
// apply to the request, and set a status and return REQ_ABORTED when they refuse it.
extern std::string g_conf_dir;

namespace {

// Relative names are taken from the configuration directory: "users" becomes g_conf_dir +
// "/users". An empty name stays empty, so it does not turn into the directory itself.
std::string conf_path(const char *p) {
    std::string s(p);
    if (s.empty() || s[0] == '/') {
        return s;
    }
    return g_conf_dir + "/" + s;
}

// Rejects a malformed pattern at configuration time, so path_matches can compare without
// validating again. A directive without a filter passes.
bool check_path_filter(Directive &d, std::string *err) {
    const char *path = pblock_findval("path", d.pb);
    if (path && !shexp_is_valid(path)) {
        *err = std::string("invalid shell expression path=\"") + path + "\"";
        return false;
    }
    return true;
}

// True when the directive's "path" filter (if any) lets this request through.
bool path_matches(const Directive &d, Request *rq) {
    const char *path = pblock_findval("path", d.pb);
    if (!path) {
        return true;
    }
    const char *uri = pblock_findval("uri", rq->reqpb);
    // With a filter set, a request that has no uri does not match.
    return uri && shexp_cmp(uri, path) == 0;
}

// ---- basic-auth ----------------------------------------------------------------------

struct AuthState {
    std::unordered_map<std::string, std::string> users;  // user -> crypt(3) hash
    std::string challenge;                               // WWW-Authenticate value
};

bool auth_prepare(Directive &d, std::string *err) {
    if (!check_path_filter(d, err)) {
        return false;
    }
    const char *userfile = pblock_findval("userfile", d.pb);
    if (!userfile) {
        *err = "basic-auth needs userfile=\"...\"";
        return false;
    }
    std::string file = conf_path(userfile);
    std::vector<std::string> lines;
    if (!read_own_lines(file, &lines, err)) {
        return false;
    }
    auto st = std::make_unique<AuthState>();
    int n = 0;
    for (const std::string &line : lines) {
        n++;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
            *err = file + ":" + std::to_string(n) + ": expected user:crypt-hash";
            return false;
        }
        st->users[line.substr(0, colon)] = line.substr(colon + 1);
    }
    const char *realm = pblock_findval("realm", d.pb);
    std::string r = realm ? realm : "nshost";
    std::string quoted;
    for (char c : r) {
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) {
            quoted.push_back(c);
        }
    }
    st->challenge = "Basic realm=\"" + quoted + "\"";
    d.state = st.release();
    return true;
}

// Gives 0 to 63, or -1 for a character outside the standard alphabet, which makes b64decode refuse
// the input. Padding does not reach this function.
int b64val(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Decodes standard base64 into out (NUL-terminated); false when malformed or too long.
bool b64decode(std::string_view in, char *out, size_t cap) {
    size_t j = 0;
    unsigned acc = 0;
    int bits = 0;
    size_t i = 0;
    for (; i < in.size() && in[i] != '='; i++) {
        int v = b64val(static_cast<unsigned char>(in[i]));
        if (v < 0) {
            return false;
        }
        // Each character adds 6 bits and a byte leaves once 8 are there. For "TWFu" the count goes
        // 6, 12 (emits M, 4 left), 10 (emits a, 2 left), 8 (emits n, 0 left). Bits shifted out at
        // the top of acc were already emitted.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Keeps one byte for the final NUL: a cap of 768 allows 767 decoded bytes.
            if (j + 1 >= cap) {
                return false;
            }
            out[j++] = static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // After the first '=' nothing but '=' may follow; their number is not checked, so unpadded
    // input decodes too.
    for (; i < in.size(); i++) {
        if (in[i] != '=') {
            return false;
        }
    }
    out[j] = '\0';
    // An embedded NUL is refused because the caller treats the result as a C string and would see
    // only the part before it.
    return std::memchr(out, '\0', j) == nullptr;
}

// Goes through the whole shorter length and collects differences instead of stopping at the first,
// so the time taken does not depend on where the texts differ. Unequal lengths set diff at the
// start.
bool same_text(const char *a, const char *b) {
    size_t la = std::strlen(a), lb = std::strlen(b);
    unsigned char diff = la == lb ? 0 : 1;
    size_t n = la < lb ? la : lb;
    for (size_t i = 0; i < n; i++) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// The stored hash is also passed as the crypt setting, since it carries the method and salt; a
// correct password reproduces it exactly.
bool check_password(const std::string &hash, const char *password) {
    // Entries marked with '*' or '!' cannot log in with any password.
    if (hash.empty() || hash[0] == '*' || hash[0] == '!') {
        return false;
    }
    // crypt_r needs a work area of its own for each concurrent call; it is large, so each thread
    // allocates one and keeps it.
    thread_local std::unique_ptr<struct crypt_data> data;
    if (!data) {
        data = std::make_unique<struct crypt_data>();
    }
    std::memset(data.get(), 0, sizeof(struct crypt_data));
    const char *out = crypt_r(password, hash.c_str(), data.get());
    // crypt_r reports failure by null or by a text starting with '*'.
    return out && out[0] != '*' && same_text(out, hash.c_str());
}

// A missing header, another scheme, bad base64, no colon, an unknown user and a wrong password all
// fall through to the same 401 with the challenge.
int auth_run(const Directive &d, Session *sn, Request *rq) {
    if (!path_matches(d, rq)) {
        return REQ_NOACTION;
    }
    const auto *st = static_cast<const AuthState *>(d.state);
    char *auth = nullptr;
    if (request_header(const_cast<char *>("authorization"), &auth, sn, rq) == REQ_PROCEED && auth &&
        strncasecmp(auth, "Basic ", 6) == 0) {
        std::string_view b64(auth + 6);
        while (!b64.empty() && b64.front() == ' ') {
            b64.remove_prefix(1);
        }
        char creds[768];
        if (b64decode(b64, creds, sizeof creds)) {
            // The first colon splits, so a password may contain colons: "ann:a:b" is user "ann"
            // with password "a:b". Writing NUL over it leaves creds as the bare user name for the
            // lookup, the variable and the log, which keeps the password out of them.
            char *colon = std::strchr(creds, ':');
            if (colon) {
                *colon = '\0';
                auto it = st->users.find(creds);
                if (it != st->users.end() && check_password(it->second, colon + 1)) {
                    pblock_nvinsert("auth-type", "basic", rq->vars);
                    pblock_nvinsert("auth-user", creds, rq->vars);
                    return REQ_PROCEED;
                }
                log_error(LOG_SECURITY, "basic-auth", sn, rq, "user %s: authentication failed",
                          creds);
            }
        }
    }
    pblock_nvinsert("WWW-Authenticate", st->challenge.c_str(), rq->srvhdrs);
    protocol_status(sn, rq, PROTOCOL_UNAUTHORIZED, nullptr);
    return REQ_ABORTED;
}

// ---- send-file -----------------------------------------------------------------------

struct FileState {
    std::string root;  // resolved, no trailing slash
    std::string prefix;
};

bool file_prepare(Directive &d, std::string *err) {
    if (!check_path_filter(d, err)) {
        return false;
    }
    const char *root = pblock_findval("root", d.pb);
    if (!root) {
        *err = "send-file needs root=\"...\"";
        return false;
    }
    std::string r = conf_path(root);
    char real[PATH_MAX];
    struct stat sb;
    // The root is resolved here because file_run compares resolved file names with it as text; a
    // root reached through a link would otherwise match none of its files.
    if (!realpath(r.c_str(), real) || stat(real, &sb) != 0 || !S_ISDIR(sb.st_mode)) {
        *err = "send-file root " + r + " is not a directory";
        return false;
    }
    auto st = std::make_unique<FileState>();
    st->root = real;
    // An empty root stands for "/", so root + "/" + rest has no double slash and the containment
    // check finds its '/' at index 0.
    if (st->root == "/") {
        st->root.clear();
    }
    if (const char *prefix = pblock_findval("prefix", d.pb)) {
        st->prefix = prefix;
    }
    d.state = st.release();
    return true;
}

const char *content_type_of(std::string_view path) {
    static const struct {
        const char *ext, *type;
    } kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css"},
        {".js", "application/javascript"},
        {".json", "application/json"},
        {".xml", "application/xml"},
        {".txt", "text/plain; charset=utf-8"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".pdf", "application/pdf"},
    };
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "/a.d/readme" has no extension and gets
    // the default type.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string_view ext = path.substr(dot);
        for (const auto &t : kTypes) {
            if (ext.size() == std::strlen(t.ext) &&
                strncasecmp(ext.data(), t.ext, ext.size()) == 0) {
                return t.type;
            }
        }
    }
    return "application/octet-stream";
}

// True when a path segment is "." or ".." (the client may not climb out of the root).
bool has_dot_segment(std::string_view p) {
    size_t i = 0;
    // The <= lets the empty segment after a final slash be visited; i then becomes size + 1 and
    // ends the loop. Only whole segments count, so "a..b" passes.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) {
            j = p.size();
        }
        std::string_view seg = p.substr(i, j - i);
        if (seg == "." || seg == "..") {
            return true;
        }
        i = j + 1;
    }
    return false;
}

int fail(Session *sn, Request *rq, int status) {
    protocol_status(sn, rq, status, nullptr);
    return REQ_ABORTED;
}

int file_run(const Directive &d, Session *sn, Request *rq) {
    if (!path_matches(d, rq)) {
        return REQ_NOACTION;
    }
    const auto *st = static_cast<const FileState *>(d.state);
    const char *uri = pblock_findval("uri", rq->reqpb);
    const char *method = pblock_findval("method", rq->reqpb);
    if (!uri || !method) {
        return fail(sn, rq, PROTOCOL_BAD_REQUEST);
    }
    std::string_view rest(uri);
    if (!st->prefix.empty()) {
        if (rest.substr(0, st->prefix.size()) != st->prefix) {
            return REQ_NOACTION;
        }
        rest.remove_prefix(st->prefix.size());
    }
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        pblock_nvinsert("Allow", "GET, HEAD", rq->srvhdrs);
        return fail(sn, rq, 405);
    }
    if (has_dot_segment(rest) || rest.find('\\') != std::string_view::npos) {
        return fail(sn, rq, PROTOCOL_NOT_FOUND);
    }
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    char path[PATH_MAX];
    int pl = std::snprintf(path, sizeof path, "%s/%.*s", st->root.c_str(),
                           static_cast<int>(rest.size()), rest.data());
    if (pl < 0 || static_cast<size_t>(pl) >= sizeof path - 12) {
        return fail(sn, rq, 414);
    }
    struct stat sb;
    if (stat(path, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        if (path[pl - 1] != '/') {
            path[pl++] = '/';
        }
        std::memcpy(path + pl, "index.html", 11);
    }
    // The file must resolve inside the root, whatever links lie on the way.
    char real[PATH_MAX];
    if (!realpath(path, real)) {
        return fail(sn, rq, errno == EACCES ? PROTOCOL_FORBIDDEN : PROTOCOL_NOT_FOUND);
    }
    if (std::strncmp(real, st->root.c_str(), st->root.size()) != 0 ||
        real[st->root.size()] != '/') {
        return fail(sn, rq, PROTOCOL_NOT_FOUND);
    }
    // Non-blocking, so that a FIFO under the root cannot hold the thread in open().
    int fd = open(real, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return fail(sn, rq, errno == EACCES ? PROTOCOL_FORBIDDEN : PROTOCOL_NOT_FOUND);
    }
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        return fail(sn, rq, PROTOCOL_NOT_FOUND);
    }
    char len[24];
    std::snprintf(len, sizeof len, "%lld", static_cast<long long>(sb.st_size));
    param_free(pblock_remove("content-type", rq->srvhdrs));
    pblock_nvinsert("content-type", content_type_of(real), rq->srvhdrs);
    pblock_nvinsert("content-length", len, rq->srvhdrs);
    protocol_status(sn, rq, PROTOCOL_OK, nullptr);
    int rc = protocol_start_response(sn, rq);
    if (rc == REQ_NOACTION) {
        close(fd);
        return REQ_PROCEED;
    }
    if (rc != REQ_PROCEED) {
        close(fd);
        return REQ_EXIT;
    }
    thread_local std::unique_ptr<char[]> buf;
    constexpr size_t kChunk = 65536;
    if (!buf) {
        buf = std::make_unique<char[]>(kChunk);
    }
    off_t left = sb.st_size;
    while (left > 0) {
        ssize_t n = read(fd, buf.get(), kChunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // the file shrank: the server closes the short reply
        }
        if (net_write(sn->csd, buf.get(), static_cast<int>(n)) == IO_ERROR) {
            close(fd);
            return REQ_EXIT;
        }
        left -= n;
    }
    close(fd);
    return REQ_PROCEED;
}

}  // namespace

// The null row ends the table for readers that get no count. Without extern a const array would be
// local to this source file.
extern const Builtin kBuiltins[] = {
    {"basic-auth", auth_prepare, auth_run},
    {"send-file", file_prepare, file_run},
    {nullptr, nullptr, nullptr},
};

}  // namespace nshost
