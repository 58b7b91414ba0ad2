// mime=json: the XML answer of the request, read back and written as JSON, so that both
// formats always carry the same records and values.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "status/qv_status_internal.h"

namespace {

// Converts captured XML to indented JSON in two passes: a reader builds a tree of nodes, then two
// mutually recursive writers walk it and append to one string. Attribute values are decoded while
// reading, but a leading mark byte passes through unchanged, because the writing pass needs it to
// choose between string, boolean and number. Each node owns its kids, so the tree is freed with
// its root. Attributes and kids are kept in document order, which the output follows.
struct node {
    std::string name;
    std::vector<std::pair<std::string, std::string>> atts;
    std::vector<std::unique_ptr<node>> kids;
};

// These names become arrays even when only one such element is present, so a client sees the same
// shape for one member as for several.
bool is_list_element(const std::string &name) {
    return name == "balancer" || name == "member" || name == "orx" || name == "map";
}

// Drops a namespace prefix, so "a:member" becomes "member" and is still recognised as a list
// element.
std::string local_name(const std::string &qname) {
    size_t colon = qname.find(':');
    return colon == std::string::npos ? qname : qname.substr(colon + 1);
}

// Appends a code point as one to four UTF-8 bytes. For example, 0x20AC takes the three-byte branch
// and gives E2 82 AC.
void put_utf8(std::string &out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes in a single pass, so "&amp;lt;" yields the text "&lt;" and is not decoded again. An
// ampersand with no later semicolon is copied as it is.
std::string unescape(const std::string &v) {
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        size_t end = v[i] == '&' ? v.find(';', i) : std::string::npos;
        if (end == std::string::npos) {
            out += v[i];
            continue;
        }
        std::string ref = v.substr(i + 1, end - i - 1);
        if (ref == "amp") {
            out += '&';
        } else if (ref == "lt") {
            out += '<';
        } else if (ref == "gt") {
            out += '>';
        } else if (ref == "quot") {
            out += '"';
        } else if (ref.size() > 1 && ref[0] == '#') {
            // Skips "#" or "#x" before parsing: "&#65;" is read in base 10 and "&#x41;" in base
            // 16, and both give "A".
            put_utf8(out, strtoul(ref.c_str() + (ref[1] == 'x' ? 2 : 1), nullptr,
                                  ref[1] == 'x' ? 16 : 10));
        } else {
            out.append("&").append(ref).append(";");
        }
        i = end;
    }
    return out;
}

// Reads the elements of our own XML writer: attributes name="value", no text content.
class reader {
  public:
    // Keeps only a reference, so the string must outlive the reader.
    explicit reader(const std::string &x) : x_(x) {}
    std::unique_ptr<node> document() {
        // A nameless root holds the top-level elements, so the stack of open elements is never
        // empty.
        auto root = std::make_unique<node>();
        std::vector<node *> open{root.get()};
        while ((pos_ = x_.find('<', pos_)) != std::string::npos) {
            if (x_.compare(pos_, 2, "<?") == 0 || x_.compare(pos_, 2, "<!") == 0) {
                pos_ = x_.find('>', pos_);
            } else if (x_.compare(pos_, 2, "</") == 0) {
                // A surplus closing tag is ignored, which keeps the root on the stack for the next
                // back() call.
                if (open.size() > 1) {
                    open.pop_back();
                }
                pos_ = x_.find('>', pos_);
            } else {
                pos_++;
                auto n = std::make_unique<node>();
                bool closed = element(*n);
                // Taken before the move empties n. The pointer stays valid when the parent's kids
                // vector grows, since that moves the owning pointers and not the nodes.
                node *raw = n.get();
                open.back()->kids.push_back(std::move(n));
                if (!closed) {
                    open.push_back(raw);
                }
            }
            if (pos_ == std::string::npos) {
                break;
            }
        }
        return root;
    }

  private:
    void skip_space() {
        while (pos_ < x_.size() && strchr(" \t\r\n", x_[pos_])) {
            pos_++;
        }
    }
    // The element at pos_ (after '<'); true when it closed itself.
    bool element(node &n) {
        size_t end = x_.find_first_of(" \t\r\n/>", pos_);
        n.name = local_name(x_.substr(pos_, end - pos_));
        pos_ = end;
        for (;;) {
            skip_space();
            if (pos_ >= x_.size()) {
                return true;
            }
            if (x_[pos_] == '/') {
                pos_ = x_.find('>', pos_);
                return true;
            }
            if (x_[pos_] == '>') {
                return false;
            }
            size_t eq = x_.find('=', pos_);
            size_t q1 = eq == std::string::npos ? eq : x_.find('"', eq);
            size_t q2 = q1 == std::string::npos ? q1 : x_.find('"', q1 + 1);
            // Input cut off inside an attribute ends the whole read; attributes already stored are
            // kept.
            if (q2 == std::string::npos) {
                pos_ = x_.size();
                return true;
            }
            std::string key = x_.substr(pos_, eq - pos_);
            // Namespace declarations are not data and stay out of the JSON.
            if (key.rfind("xmlns", 0) != 0) {
                n.atts.emplace_back(key, unescape(x_.substr(q1 + 1, q2 - q1 - 1)));
            }
            pos_ = q2 + 1;
        }
    }
    const std::string &x_;
    size_t pos_ = 0;
};

// Accepts only what can stand unquoted as a JSON integer: "-5" and "0" pass, while "", "-" and
// "007" do not. The 18-digit limit keeps the value within a signed 64-bit integer.
bool whole_number(const std::string &v) {
    size_t i = v[0] == '-' ? 1 : 0;
    if (i >= v.size() || v.size() - i > 18 || (v[i] == '0' && v.size() > i + 1)) {
        return false;
    }
    for (; i < v.size(); i++) {
        if (v[i] < '0' || v[i] > '9') {
            return false;
        }
    }
    return true;
}

// Escapes what JSON forbids inside a string; bytes from 0x80 up pass through, so UTF-8 text stays
// as it was.
void string_value(std::string &out, const std::string &v) {
    out += '"';
    for (char ch : v) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void object(std::string &out, const node &n, int depth);

// Here depth is the level of the entries, at two spaces each, so the closing brace belongs one
// level further out.
void members(std::string &out, const node &n, int depth) {
    std::string pad(static_cast<size_t>(depth) * 2, ' ');
    bool first = true;
    auto sep = [&]() {
        out += first ? "\n" : ",\n";
        first = false;
        out += pad;
    };
    for (const auto &[k, v] : n.atts) {
        sep();
        string_value(out, k);
        out += ": ";
        // The mark is tested before the number check, so a marked "1" is written as a quoted
        // string. An empty marked text becomes "".
        if (!v.empty() && v[0] == QV_STATUS_JSON_TEXT_MARK[0]) {
            string_value(out, v.substr(1));
        } else if (!v.empty() && v[0] == QV_STATUS_JSON_BOOL_MARK[0]) {
            out += v.substr(1) == "True" ? "true" : "false";
        } else if (whole_number(v)) {
            out += v;
        } else {
            string_value(out, v);
        }
    }
    // Children of one name together, in order of first appearance.
    std::vector<std::string> done;
    for (const auto &kid : n.kids) {
        const std::string &name = kid->name;
        if (std::find(done.begin(), done.end(), name) != done.end()) {
            continue;
        }
        done.push_back(name);
        sep();
        string_value(out, name);
        out += ": ";
        // Only the first element of a repeated non-list name is written, as the name is already in
        // done when the next one comes.
        if (!is_list_element(name)) {
            object(out, *kid, depth);
            continue;
        }
        out += "[";
        bool first_item = true;
        for (const auto &k2 : n.kids) {
            if (k2->name != name) {
                continue;
            }
            out += first_item ? "\n" : ",\n";
            first_item = false;
            out.append(pad).append("  ");
            object(out, *k2, depth + 1);
        }
        out.append("\n").append(pad).append("]");
    }
    // With no entries nothing is added, and the object comes out as "{}".
    if (!first) {
        out.append("\n").append(static_cast<size_t>(depth - 1) * 2, ' ');
    }
}

void object(std::string &out, const node &n, int depth) {
    out += "{";
    members(out, n, depth + 1);
    out += "}";
}

}  // namespace

std::string status_xml_to_json(const std::string &xml) {
    reader r(xml);
    std::unique_ptr<node> root = r.document();
    std::string out;
    // Steps past the nameless root to the first top-level element; input without elements gives
    // "{}" and a newline.
    const node *status = root->kids.empty() ? root.get() : root->kids.front().get();
    object(out, *status, 0);
    out += "\n";
    return out;
}
