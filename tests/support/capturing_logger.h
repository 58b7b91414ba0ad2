// A logger for tests whose lines stay in memory, so that tests can assert on the messages.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/qv_log.h"

namespace tarnel::testlog {

// Collects log lines in a string instead of a file. The write callback receives only the address
// of its qv_logger_t, so a static registry maps that address back to the owning object: the
// constructor enters it, write() looks it up and appends to text_, and the destructor takes it
// out. registry_mu() guards the map and mu_ guards the text, which text() hands out as a copy.
class CapturingLogger {
  public:
    explicit CapturingLogger(int level = QV_LOG_DEBUG_LEVEL) {
        memset(&logger_, 0, sizeof logger_);
        null_ = fopen("/dev/null", "w");
        logger_.output = null_;
        logger_.level = level;
        logger_.write_line = &CapturingLogger::write;
        {
            std::lock_guard<std::mutex> g(registry_mu());
            registry()[&logger_] = this;
        }
        qv_set_time_fmt(&logger_, nullptr);
    }
    ~CapturingLogger() {
        {
            std::lock_guard<std::mutex> g(registry_mu());
            registry().erase(&logger_);
        }
        if (null_)
            fclose(null_);
    }
    qv_logger_t *get() { return &logger_; }
    std::string text() const {
        std::lock_guard<std::mutex> g(mu_);
        return text_;
    }
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }
    int count(const std::string &s) const {
        std::string t = text();
        int n = 0;
        // The search moves on by one character, so overlapping hits count too: "aa" is found three
        // times in "aaaa".
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1))
            n++;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        text_.clear();
    }

  private:
    static std::map<qv_logger_t *, CapturingLogger *> &registry() {
        static std::map<qv_logger_t *, CapturingLogger *> r;
        return r;
    }
    static std::mutex &registry_mu() {
        static std::mutex m;
        return m;
    }
    static int write(qv_logger_t *l, int, int used, char *what) {
        CapturingLogger *self;
        {
            std::lock_guard<std::mutex> g(registry_mu());
            auto it = registry().find(l);
            // A line from a logger that is not in the registry is dropped.
            if (it == registry().end())
                return 0;
            self = it->second;
        }
        std::lock_guard<std::mutex> g(self->mu_);
        self->text_.append(what, static_cast<size_t>(used));
        // Every stored message ends in a newline, so "abc" becomes "abc\n", "abc\n" stays as it is
        // and an empty message becomes "\n".
        if (used == 0 || what[used - 1] != '\n')
            self->text_.push_back('\n');
        return 0;
    }

    qv_logger_t logger_;
    FILE *null_ = nullptr;
    mutable std::mutex mu_;
    std::string text_;
};

}  // namespace tarnel::testlog
