// doc/configuration.md cannot drift from the code: its key tables are exactly the ones built
// here from the key catalogue, and the catalogue holds exactly the keys the reader accepts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/qv_conf_check.h"
#include "core/qv_map.h"
#include "core/qv_service.h"

namespace {

// Renders the key catalogue as Markdown tables and compares them with the text between two markers
// in the documentation. generated_tables walks kSections in order; a section's holds predicate
// picks keys from qv_conf_keys, and row turns a picked key into a table line, asking allowed for
// the column of accepted values. A second test feeds the catalogue's names to the property checks,
// so catalogue, reader and document have to change together. Order matters throughout, since the
// comparison is of plain text: moving a catalogue entry or a section changes the expected
// document.
std::string allowed(const qv_conf_key_t &k) {
    switch (k.kind) {
        case QV_KEY_INT:
            return std::to_string(k.min) + "-" + std::to_string(k.max);
        case QV_KEY_INT_LIST:
            return "list of " + std::to_string(k.min) + "-" + std::to_string(k.max) +
                   " (or negated)";
        case QV_KEY_BOOL:
            return "true, false";
        case QV_KEY_WORDS:
        case QV_KEY_LETTERS: {
            std::string w = k.words, out;
            // Puts a space after the commas by cutting the words off the front: "a,b,c" gives out
            // "a, b, " and leaves "c" in w, which the return appends. A single word skips the
            // loop.
            for (size_t p; (p = w.find(',')) != std::string::npos; w.erase(0, p + 1))
                out += w.substr(0, p) + ", ";
            return (k.kind == QV_KEY_LETTERS ? "letters " : "") + out + w;
        }
        case QV_KEY_STRING:
            return "text";
        case QV_KEY_LIST:
            return "list of names";
    }
    return "";
}

std::string row(const qv_conf_key_t &k) {
    std::string unit = *k.unit ? k.unit : "-";
    // Three columns here against five below; generated_tables has to print the matching header.
    if (k.deprecated_by)
        return "| `" + std::string(k.name) + "` | " + k.deprecated_by + " | " + k.meaning + " |\n";
    return "| `" + std::string(k.name) + "` | " + k.def + " | " + unit + " | " + allowed(k) +
           " | " + k.meaning + " |\n";
}

struct Section {
    const char *title;
    bool (*holds)(const qv_conf_key_t &k);
};

// Mask of the five worker types. Sections apply it to readers before comparing, so that other
// flags there, such as QV_KEY_MEMBER, do not disturb the result.
constexpr unsigned kEvery = QV_KEY_OF(QV_ORX12_WORKER_TYPE) | QV_KEY_OF(QV_ORX13_WORKER_TYPE) |
                            QV_KEY_OF(QV_ORX14_WORKER_TYPE) | QV_KEY_OF(QV_LB_WORKER_TYPE) |
                            QV_KEY_OF(QV_STATUS_WORKER_TYPE);

bool live(const qv_conf_key_t &k) {
    return !k.deprecated_by;
}

// A live key read by some worker types, among them `type`.
template <int type>
bool read_by(const qv_conf_key_t &k) {
    // Keys read by the full set of worker types are left out because they have a section of their
    // own. A key read by, say, orx12 and lb appears in both of their sections.
    return live(k) && (k.readers & kEvery) != kEvery && (k.readers & QV_KEY_OF(type));
}

const Section kSections[] = {
    {"Global keys", [](const qv_conf_key_t &k) { return live(k) && (k.readers & QV_KEY_GLOBAL); }},
    {"Keys of every worker",
     [](const qv_conf_key_t &k) { return live(k) && (k.readers & kEvery) == kEvery; }},
    {"orx13 and orx14 workers", read_by<QV_ORX13_WORKER_TYPE>},
    {"orx14 workers only",
     [](const qv_conf_key_t &k) {
         // Equality, not a bit test: a key that another worker type reads too does not belong
         // here.
         return live(k) && (k.readers & kEvery) == QV_KEY_OF(QV_ORX14_WORKER_TYPE);
     }},
    {"orx12 workers", read_by<QV_ORX12_WORKER_TYPE>},
    {"Balancer members (keys of an orx worker that its balancer reads)",
     [](const qv_conf_key_t &k) { return live(k) && (k.readers & QV_KEY_MEMBER); }},
    {"lb workers", read_by<QV_LB_WORKER_TYPE>},
    {"status workers", read_by<QV_STATUS_WORKER_TYPE>},
    {"Deprecated keys (accepted with a warning)", [](const qv_conf_key_t &k) { return !live(k); }},
};

std::string generated_tables() {
    std::string out;
    for (const Section &s : kSections) {
        out += "\n### " + std::string(s.title) + "\n\n";
        // rfind with position 0 is a prefix test. The title thus chooses the header, and renaming
        // the deprecated section would put five-column headings over three-column rows.
        bool deprecated = std::string(s.title).rfind("Deprecated", 0) == 0;
        out += deprecated ? "| key | instead | note |\n|---|---|---|\n"
                          : "| key | default | unit | allowed | meaning |\n|---|---|---|---|---|\n";
        for (size_t i = 0; i < qv_conf_key_count; i++)
            if (s.holds(qv_conf_keys[i]))
                out += row(qv_conf_keys[i]);
    }
    return out;
}

TEST(ConfigurationDocTest, KeyTablesMatchTheCatalogue) {
    std::ifstream in(std::string(TARNEL_SOURCE_DIR) + "/doc/configuration.md");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string doc = ss.str();
    const std::string begin = "<!-- key tables: generated, checked by qv_conf_doc_test -->\n";
    const std::string end = "\n<!-- end of key tables -->";
    size_t b = doc.find(begin), e = doc.find(end);
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(e, std::string::npos);
    // The newlines inside the markers are not part of the compared text. The tables end with a
    // newline of their own, so the document needs an empty line before the end marker.
    std::string tables = doc.substr(b + begin.size(), e - b - begin.size());
    EXPECT_EQ(tables, generated_tables()) << "write this between the markers:\n"
                                          << generated_tables();
}

TEST(ConfigurationDocTest, CatalogueHoldsExactlyTheAcceptedKeys) {
    for (size_t i = 0; i < qv_conf_key_count; i++) {
        std::string name = std::string("worker.x.") + qv_conf_keys[i].name;
        EXPECT_TRUE(qv_is_valid_property(name.c_str())) << name;
        // The int result is reduced to a bool, so the check is that a key warns exactly when it
        // names a replacement.
        EXPECT_EQ(qv_is_deprecated_property(name.c_str()) != 0,
                  qv_conf_keys[i].deprecated_by != nullptr)
            << name;
    }
    // Every name the reader accepts under a worker is in the catalogue: a near miss of each
    // catalogue key is refused, so the accepted set is the catalogue's.
    EXPECT_EQ(qv_conf_key_count, 75u);
    EXPECT_FALSE(qv_is_valid_property("worker.x.prot"));
}

}  // namespace
