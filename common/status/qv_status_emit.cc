// The XML, text and properties emitters of the status records.
#include "status/qv_status_emit.h"

#include <new>

namespace {

using ull = unsigned long long;

class xml_emitter : public status_emitter {
  public:
    xml_emitter(qv_ws_service_t *s, qv_status_worker_t *w) : s_(s), w_(w) {}
    void begin(const status_record &r) override {
        qv_print_xml_start_elt(s_, w_, r.indent, 0, r.element);
        ind_ = r.indent + 2;
    }
    void value(const char *key, const status_value &v, unsigned) override {
        if (v.kind == status_value::STR) {
            qv_print_xml_att_string(s_, ind_, key, v.s);
        } else if (v.kind == status_value::BOOL) {
            qv_print_xml_att_bool(s_, ind_, key, v.i != 0);
        } else if (v.kind == status_value::INT) {
            qv_printf(s_, "%*s%s=\"%lld\"\n", ind_, "", key, v.i);
        } else {
            qv_printf(s_, "%*s%s=\"%llu\"\n", ind_, "", key, static_cast<ull>(v.u));
        }
    }
    void end(const status_record &r, bool has_children) override {
        qv_print_xml_stop_elt(s_, r.indent, has_children ? 0 : 1);
    }
    void close(const status_record &r) override {
        qv_print_xml_close_elt(s_, w_, r.indent, r.element);
    }
    unsigned skip_flags() const override { return SF_NOT_XML; }

  private:
    qv_ws_service_t *s_;
    qv_status_worker_t *w_;
    int ind_ = 0;
};

class txt_emitter : public status_emitter {
  public:
    explicit txt_emitter(qv_ws_service_t *s) : s_(s) {}
    void begin(const status_record &r) override { qv_puts(s_, r.label); }
    void value(const char *key, const status_value &v, unsigned flags) override {
        if (v.kind == status_value::STR || v.kind == status_value::BOOL) {
            qv_printf(s_, (flags & SF_QUOTED) ? " %s=\"%s\"" : " %s=%s", key, v.s ? v.s : "");
        } else if (v.kind == status_value::INT) {
            qv_printf(s_, " %s=%lld", key, v.i);
        } else {
            qv_printf(s_, " %s=%llu", key, static_cast<ull>(v.u));
        }
    }
    void end(const status_record &, bool) override { qv_puts(s_, "\n"); }
    unsigned skip_flags() const override { return SF_XML_ONLY; }

  private:
    qv_ws_service_t *s_;
};

class prop_emitter : public status_emitter {
  public:
    prop_emitter(qv_ws_service_t *s, qv_status_worker_t *w) : s_(s), w_(w) {}
    void begin(const status_record &r) override {
        name_ = r.name;
        qv_print_prop_att_string(s_, w_, r.head_name, r.head_key, r.name);
    }
    void value(const char *key, const status_value &v, unsigned) override {
        if (v.kind == status_value::STR || v.kind == status_value::BOOL) {
            qv_print_prop_att_string(s_, w_, name_, key, v.s);
        } else if (v.kind == status_value::INT) {
            qv_printf(s_, "%s.%s.%s=%lld\n", w_->prefix, name_, key, v.i);
        } else {
            qv_printf(s_, "%s.%s.%s=%llu\n", w_->prefix, name_, key, static_cast<ull>(v.u));
        }
    }
    void end(const status_record &, bool) override {}
    unsigned skip_flags() const override { return SF_XML_ONLY | SF_NOT_PROP; }

  private:
    qv_ws_service_t *s_;
    qv_status_worker_t *w_;
    const char *name_ = nullptr;
};

}  // namespace

struct status_emitters::impl {
    impl(qv_ws_service_t *s, qv_status_worker_t *w) : xml(s, w), txt(s), prop(s, w) {}
    xml_emitter xml;
    txt_emitter txt;
    prop_emitter prop;
};

static_assert(sizeof(status_emitters) >= sizeof(void *));

status_emitters::status_emitters(qv_ws_service_t *s, qv_status_worker_t *w) {
    // Stops the build if the emitters grow past the buffer, which the placement new below would
    // otherwise overrun.
    static_assert(sizeof(impl) <= sizeof(storage_), "emitters outgrew their room");
    // impl_ points into this same object, so a copied pointer would refer to the source's buffer;
    // hence the deleted copy operations.
    impl_ = new (storage_) impl(s, w);
}

status_emitters::~status_emitters() {
    // Placement new needs an explicit destructor call; delete would try to free memory that is
    // part of this object.
    impl_->~impl();
}

status_emitter *status_emitters::pick(int mime) {
    switch (mime) {
        case QV_STATUS_MIME_XML:
            // The emitter belongs to this object: callers must not delete it or use it after this
            // object is gone.
            return &impl_->xml;
        case QV_STATUS_MIME_TXT:
            return &impl_->txt;
        case QV_STATUS_MIME_PROP:
            return &impl_->prop;
        default:
            // Callers must test for null before status_emit(), which dereferences the emitter at
            // once.
            return nullptr;
    }
}
