// A real file logger on a temporary file, whose lines a test reads back as message parts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/qv_log.h"

namespace tarnel::testlog {

struct captured_log {
    FILE *file = tmpfile();
    qv_logger_t *l = nullptr;
    long start = 0;  // behind the logger's own opening lines
    explicit captured_log(int level) {
        EXPECT_TRUE(qv_attach_file_logger(&l, dup(fileno(file)), level));
        fflush(l->output);
        fseek(file, 0, SEEK_END);
        start = ftell(file);
    }
    ~captured_log() {
        qv_close_file_logger(&l);
        fclose(file);
    }
    // The message parts (after the source position) of every line.
    std::vector<std::string> messages() {
        fflush(l->output);
        std::vector<std::string> out;
        fseek(file, start, SEEK_SET);
        char line[QV_LOG_LINE_SIZE];
        while (fgets(line, sizeof(line), file)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') {
                s.pop_back();
            }
            auto at = s.find("): ");
            out.push_back(at == std::string::npos ? s : s.substr(at + 3));
        }
        return out;
    }
    // The same, one message a line.
    std::string text() {
        std::string out;
        for (const std::string &m : messages()) {
            out += m;
            out += '\n';
        }
        return out;
    }
};

}  // namespace tarnel::testlog
