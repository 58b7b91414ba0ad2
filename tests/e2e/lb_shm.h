// Helpers of the balancer's whole-stack tests: its shared member records, the plug-in's log,
// and a client load whose replies are checked against what was sent.
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lb/qv_lb_shared.h"
#include "shm/qv_shm.h"
#include "tests/e2e/stack.h"

namespace e2e {

// The segment file of an nshost started by `ns` (named after the process that created it).
inline std::string segment_file(const Nshost &ns) {
    return ns.shm_file() + "." + std::to_string(ns.pid());
}

// The record of type `type` named `name` in a segment file; false when there is none.
template <typename Record>
bool read_shm_record(const std::string &file, int type, const std::string &name, Record *out) {
    std::string seg = read_file(file);
    qv_shm_header_t h;
    if (seg.size() < sizeof h)
        return false;
    std::memcpy(&h, seg.data(), sizeof h);
    if (std::memcmp(h.magic, QV_SHM_MAGIC, QV_SHM_MAGIC_SIZE) != 0)
        return false;
    for (size_t off = QV_SHM_HEADER_SIZE; off + sizeof *out <= seg.size();
         off += QV_SHM_ALIGNMENT) {
        qv_shm_worker_header_t wh;
        std::memcpy(&wh, seg.data() + off, sizeof wh);
        if (wh.id > 0 && wh.type == type &&
            std::strncmp(wh.name, name.c_str(), sizeof wh.name) == 0) {
            std::memcpy(out, seg.data() + off, sizeof *out);
            return true;
        }
    }
    return false;
}

inline bool read_member(const Nshost &ns, const std::string &name, qv_shm_lb_sub_worker_t *out) {
    return read_shm_record(segment_file(ns), QV_SHM_LB_SUB_RECORD_TYPE, name, out);
}

// The member's shared state code, -1 when its record cannot be read.
inline int member_state(const Nshost &ns, const std::string &name) {
    qv_shm_lb_sub_worker_t m;
    return read_member(ns, name, &m) ? m.state : -1;
}

// The member state codes of the balancer.
enum : int { kIdle = 0, kOk = 1, kRecover = 2, kForce = 3, kBusy = 4, kError = 5, kProbe = 6 };

// Process id of every plug-in log line after `from` holding `text`, with its count.
inline std::map<long, int> logging_processes(const std::string &log, const std::string &text,
                                             size_t from = 0) {
    std::map<long, int> pids;
    for (size_t p = log.find(text, from); p != std::string::npos; p = log.find(text, p + 1)) {
        // "[date] [pid:tid] [level] ...": the id field is the second bracket of the line.
        size_t line = log.rfind('\n', p);
        line = line == std::string::npos ? 0 : line + 1;
        size_t open = log.find("] [", line);
        if (open == std::string::npos || open > p)
            continue;
        pids[std::atol(log.c_str() + open + 3)]++;
    }
    return pids;
}

// The lines of `log` after `from` that hold `text`.
inline std::string lines_with(const std::string &log, const std::string &text, size_t from = 0) {
    std::string out;
    for (size_t p = log.find(text, from); p != std::string::npos; p = log.find(text, p + 1)) {
        size_t line = log.rfind('\n', p);
        line = line == std::string::npos ? 0 : line + 1;
        size_t end = log.find('\n', p);
        out += log.substr(line, end == std::string::npos ? std::string::npos : end - line + 1);
        p = end == std::string::npos ? log.size() : end;
    }
    return out;
}

// Sanitized builds report in the server's standard error, which the tests do not see.
inline void expect_no_sanitizer_report(const std::string &err) {
    for (const char *mark :
         {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"})
        EXPECT_EQ(err.find(mark), std::string::npos) << err.substr(0, 8000);
}

// The back-end that answered an /echo or /slow request ("backend: NAME" on the first line).
inline std::string backend_of(const std::string &body) {
    const std::string key = "backend: ";
    if (body.compare(0, key.size(), key) != 0)
        return "";
    size_t nl = body.find('\n');
    return body.substr(key.size(), nl == std::string::npos ? std::string::npos : nl - key.size());
}

// GETs and POSTs of /echo on several client threads, each on a kept-alive connection of its
// own, with bodies up to the largest that the recovery buffer holds; every reply is checked
// against what was sent.
class Load {
  public:
    Load(std::string url, int threads) : results_(static_cast<size_t>(threads)) {
        for (int t = 0; t < threads; t++)
            threads_.emplace_back(
                [this, url, t] { run(url, t, &results_[static_cast<size_t>(t)]); });
    }
    ~Load() { stop(); }
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;

    int ok() const {
        int n = 0;
        for (const Result &r : results_)
            n += r.ok.load();
        return n;
    }
    // Ends the load and adds up what the threads saw.
    void stop() {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
        failed = partial = wrong = 0;
        why.clear();
        for (Result &r : results_) {
            failed += r.failed;
            partial += r.partial;
            wrong += r.wrong;
            for (const std::string &w : r.why)
                why += w + "\n";
        }
    }

    int failed = 0;   // failed before any part of the reply came
    int partial = 0;  // the back-end died while the reply was under way
    int wrong = 0;    // answered with other bytes than were sent
    std::string why;  // the first few faults of each thread

  private:
    struct Result {
        std::atomic<int> ok{0};
        int failed = 0, partial = 0, wrong = 0;
        std::vector<std::string> why;
    };

    void run(const std::string &url, int thread, Result *out) {
        Http client;
        for (int i = 0; !stop_.load(); i++) {
            Request rq;
            rq.url = url;
            std::string body;
            if (i % 2) {
                rq.method = "POST";
                size_t n =
                    i % 10 == 1 ? 8186 : 1 + static_cast<size_t>(i * 977 + thread * 131) % 8186;
                body.resize(n);
                for (size_t k = 0; k < n; k++)
                    body[k] =
                        static_cast<char>('a' + (k * 7 + static_cast<size_t>(i + thread)) % 26);
                rq.body = body;
                rq.headers = {"Content-Type: application/octet-stream"};
            }
            Reply r = client.run(rq);
            if (r.code != CURLE_OK || r.status != 200) {
                (r.status == 200 ? out->partial : out->failed)++;
                if (out->why.size() < 5)
                    out->why.push_back(rq.method + " status " + std::to_string(r.status) +
                                       " curl " + curl_easy_strerror(r.code));
                continue;
            }
            size_t sep = r.body.find("\n\n");
            std::string echoed = sep == std::string::npos ? "(none)" : r.body.substr(sep + 2);
            if (echoed != body) {
                out->wrong++;
                if (out->why.size() < 5)
                    out->why.push_back(rq.method + " of " + std::to_string(body.size()) +
                                       " bytes echoed " + std::to_string(echoed.size()));
            }
            out->ok++;
        }
    }

    std::vector<Result> results_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};

}  // namespace e2e
