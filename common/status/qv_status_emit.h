// Records of the status pages written in any machine format. A view describes each record
// type once, as a table of fields; an emitter per format writes a record from that table.
// A new format is one more emitter (and a case in status_emitters::pick); a new value is
// one more row in the record's table.
#pragma once

#include <cstdint>

#include "core/qv_map.h"
#include "status/qv_status.h"

// One value of a field; numbers keep their sign so that every format prints them alike.
struct status_value {
    enum kind_t { STR, INT, UINT, BOOL } kind;
    const char *s;  // STR, and BOOL's text ("True", "False")
    long long i;
    unsigned long long u;

    static status_value str(const char *v) { return {STR, v, 0, 0}; }
    static status_value flag(int v) { return {BOOL, qv_get_bool(v), v != 0, 0}; }
    static status_value num(long long v) { return {INT, nullptr, v, 0}; }
    static status_value unum(unsigned long long v) { return {UINT, nullptr, 0, v}; }
};

// Field flags: where a field appears and how a format writes it.
enum : unsigned {
    SF_MEMBER = 0x01,    // only in a balancer member's record
    SF_ORX = 0x02,       // only in a protocol worker's own record
    SF_ERROR = 0x04,     // only when the record has an error time
    SF_QUOTED = 0x08,    // the text format quotes it
    SF_NOT_XML = 0x10,   // left out of XML (it has its own place there)
    SF_XML_ONLY = 0x20,  // only in XML
    SF_NOT_PROP = 0x40,  // left out of the properties (the record's first line names it)
};

// What the formats need to name one record.
struct status_record {
    const char *element;    // XML element
    int indent;             // XML indentation of the element
    const char *label;      // text format: the line's label
    const char *name;       // properties: the name part of each key
    const char *head_name;  // properties: the first line, "<prefix>[.head_name].head_key=name"
    const char *head_key;
};

class status_emitter {
  public:
    virtual ~status_emitter() = default;
    virtual void begin(const status_record &r) = 0;
    virtual void value(const char *key, const status_value &v, unsigned flags) = 0;
    // has_children: the record stays open for nested records and is closed by close().
    virtual void end(const status_record &r, bool has_children) = 0;
    virtual void close(const status_record &) {}
    // Leaves out fields with any of these flags.
    virtual unsigned skip_flags() const { return 0; }
};

// The emitters of one request; pick() gives the one of the answer's format, or null (HTML).
class status_emitters {
  public:
    status_emitters(qv_ws_service_t *s, qv_status_worker_t *w);
    ~status_emitters();
    status_emitters(const status_emitters &) = delete;
    status_emitters &operator=(const status_emitters &) = delete;
    status_emitter *pick(int mime);

  private:
    struct impl;
    alignas(8) unsigned char storage_[256];
    impl *impl_;
};

template <typename V>
struct status_field {
    const char *key;
    status_value (*get)(const V &);
    unsigned flags;
};

// Writes one record from its table; `exclude`: flags of the fields this record has not.
template <typename V, unsigned N>
void status_emit(status_emitter *e, const status_record &r, const status_field<V> (&table)[N],
                 const V &v, unsigned exclude, bool has_children = false) {
    exclude |= e->skip_flags();
    e->begin(r);
    for (const auto &f : table) {
        if (!(f.flags & exclude)) {
            e->value(f.key, f.get(v), f.flags);
        }
    }
    e->end(r, has_children);
}

// One HTML table column: its heading, the legend text that explains it, and its cell.
template <typename V>
struct status_column {
    const char *head;
    const char *(*cell)(const V &, char *buf);  // buf: QV_STATUS_CELL_SIZE bytes
    unsigned flags;
    const char *title = nullptr;              // the legend text, shown on the heading
    const char *(*cls)(const V &) = nullptr;  // the cell's CSS class, or null
};

#define QV_STATUS_CELL_SIZE 128

// "<th>A</th><th>B</th>..." for the columns without any of the `exclude` flags.
template <typename V, unsigned N>
void status_html_heads(qv_ws_service_t *s, const status_column<V> (&cols)[N], unsigned exclude) {
    for (const auto &c : cols) {
        if (c.flags & exclude) {
            continue;
        }
        if (c.title) {
            qv_putv(s, "<th title=\"", c.title, "\">", c.head, "</th>", nullptr);
        } else {
            qv_putv(s, "<th>", c.head, "</th>", nullptr);
        }
    }
}

// "<td>..</td>" per column.
template <typename V, unsigned N>
void status_html_cells(qv_ws_service_t *s, const status_column<V> (&cols)[N], const V &v,
                       unsigned exclude) {
    char buf[QV_STATUS_CELL_SIZE];
    for (const auto &c : cols) {
        if (c.flags & exclude) {
            continue;
        }
        const char *cls = c.cls ? c.cls(v) : nullptr;
        if (cls) {
            qv_putv(s, "<td class=\"", cls, "\">", c.cell(v, buf), "</td>", nullptr);
        } else {
            qv_putv(s, "<td>", c.cell(v, buf), "</td>", nullptr);
        }
    }
}
