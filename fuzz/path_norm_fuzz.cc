// A request path as a client may spell it, through nshost's normal form and the plug-in's:
// both agree, the result is normal, and a path forwarded under the matched prefix stays under
// it however leniently the back-end resolves it (escapes decoded, "\\" read as "/", "..;x"
// read as "..", overlong UTF-8 dots read as dots).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/qv_uri_norm.h"
#include "core/qv_url.h"
#include "host/nshost_path.h"

namespace {

const std::string kPrefix = "/app/";

int hex(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// How a careless back-end reads a path it was sent.
std::string lenient_resolve(const std::string &p) {
    std::string d;
    for (size_t i = 0; i < p.size(); i++) {
        if (p[i] == '%' && i + 2 < p.size() && hex(p[i + 1]) >= 0 && hex(p[i + 2]) >= 0) {
            d += static_cast<char>(hex(p[i + 1]) * 16 + hex(p[i + 2]));
            i += 2;
        } else {
            d += p[i];
        }
    }
    std::string t;
    for (size_t i = 0; i < d.size(); i++) {
        if (d[i] == '\\') {
            t += '/';
        } else if (i + 1 < d.size() && static_cast<unsigned char>(d[i]) == 0xc0 &&
                   static_cast<unsigned char>(d[i + 1]) == 0xae) {
            t += '.';
            i++;
        } else {
            t += d[i];
        }
    }
    std::vector<std::string> segs;
    for (size_t s = 1; s <= t.size();) {
        size_t e = t.find('/', s);
        e = e == std::string::npos ? t.size() : e;
        std::string seg = t.substr(s, e - s);
        std::string name = seg.substr(0, seg.find(';'));
        if (name == "..") {
            if (!segs.empty())
                segs.pop_back();
        } else if (name != ".") {
            segs.push_back(seg);
        }
        s = e + 1;
    }
    std::string out;
    for (const std::string &s : segs)
        out += "/" + s;
    return out;
}

// A normal path that a directive for kPrefix takes must reach the back-end under it.
void check_forwarded(const std::string &normal) {
    if (!qv_uri_is_normal(normal.c_str()))
        abort();
    if (normal.compare(0, kPrefix.size(), kPrefix) != 0)
        return;
    std::vector<char> enc(3 * normal.size() + 1);
    if (!qv_canonenc(normal.c_str(), enc.data(), static_cast<int>(enc.size())))
        abort();
    std::string forwarded = enc.data();
    if (forwarded.compare(0, kPrefix.size(), kPrefix) != 0)
        abort();
    std::string resolved = lenient_resolve(forwarded) + "/";
    if (resolved.compare(0, kPrefix.size(), kPrefix) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<char> host_out(size + 1), ours(size + 1);
    size_t host_len = 0, our_len = 0;
    bool host_ok = nshost::normalize_path(in.data(), size, host_out.data(), &host_len);
    int r = qv_uri_normalize(in.data(), size, 1, ours.data(), &our_len);
    // One rule on both sides of the server: the same verdict and the same path.
    if (host_ok != (r == QV_URI_NORM_OK))
        abort();
    if (host_ok) {
        std::string a(host_out.data(), host_len), b(ours.data(), our_len);
        if (a != b || a.size() > size || (size > 0 && in[0] == '/' && a[0] != '/'))
            abort();
        check_forwarded(a);
    }
    // The plug-in behind a server that decoded the path already.
    if (r = qv_uri_normalize(in.data(), size, 0, ours.data(), &our_len); r == QV_URI_NORM_OK)
        check_forwarded(std::string(ours.data(), our_len));
    return 0;
}
