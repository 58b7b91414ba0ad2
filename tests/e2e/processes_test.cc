// nshost with several processes: requests served by different processes count in the same
// shared worker record, read here straight from the segment file.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orx/qv_orx_shared.h"
#include "shm/qv_shm.h"
#include "tests/e2e/stack.h"

namespace e2e {
namespace {

// The orx worker record named `name` in a segment file; false when there is none.
bool read_orx_record(const std::string &file, const std::string &name, qv_shm_orx_worker_t *out) {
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
        if (wh.id > 0 && wh.type == QV_SHM_ORX_RECORD_TYPE &&
            std::strncmp(wh.name, name.c_str(), sizeof wh.name) == 0) {
            std::memcpy(out, seg.data() + off, sizeof *out);
            return true;
        }
    }
    return false;
}

// Process ids of the log lines that describe a request the plug-in served.
std::map<long, int> serving_processes(const std::string &log) {
    std::map<long, int> pids;
    // One debug line per request: "[date] [pid:tid] [debug] [req ID] init_ws_service::..."
    const std::string mark = "] init_ws_service::";
    for (size_t p = log.find(mark); p != std::string::npos; p = log.find(mark, p + 1)) {
        size_t line = log.rfind('\n', p);
        line = line == std::string::npos ? 0 : line + 1;
        size_t open = log.find("] [", line);
        size_t debug = log.find("] [debug] ", line);
        if (open == std::string::npos || open > p || debug == std::string::npos || debug > p)
            continue;
        pids[std::atol(log.c_str() + open + 3)]++;
    }
    return pids;
}

TEST(ProcessesTest, ProcessesShareTheWorkerCounters) {
    TempDir dir;
    DemoBackend backend;
    ASSERT_TRUE(backend.start(dir, "node1"));
    Nshost ns(dir);
    ns.configure("worker.list=node1\n" + orx13_worker("node1", backend.orx_port()),
                 "Service fn=\"qv_service\" worker=\"node1\"\n", "debug");
    // One thread per process: while a process serves a slow request, only another one can
    // take the next connection.
    ASSERT_GT(ns.start({"--processes", "4", "--threads", "1"}), 0) << ns.err();
    ASSERT_TRUE(eventually([&] { return child_pids(ns.pid()).size() == 4; }));
    std::vector<pid_t> kids = child_pids(ns.pid());

    constexpr int kSlow = 6, kFast = 10;
    std::vector<std::thread> threads;
    std::vector<long> status(kSlow, 0);
    for (int i = 0; i < kSlow; i++) {
        threads.emplace_back([&, i] {
            Http client;
            status[static_cast<size_t>(i)] = client.get(ns.url("/slow?ms=400")).status;
        });
    }
    for (auto &t : threads)
        t.join();
    Http client;
    for (int i = 0; i < kFast; i++) {
        Reply r = client.get(ns.url("/bytes?n=1000"));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body.size(), 1000u);
    }
    for (long s : status)
        EXPECT_EQ(s, 200);

    std::map<long, int> served = serving_processes(ns.log());
    int total = 0;
    for (auto &[pid, n] : served) {
        total += n;
        EXPECT_NE(std::find(kids.begin(), kids.end(), static_cast<pid_t>(pid)), kids.end())
            << "request served by " << pid << ", not by one of the server's processes";
    }
    EXPECT_EQ(total, kSlow + kFast);
    EXPECT_GE(served.size(), 2u) << "all requests were served by one process";

    qv_shm_orx_worker_t rec;
    const std::string seg = ns.shm_file() + "." + std::to_string(ns.pid());
    ASSERT_TRUE(read_orx_record(seg, "node1", &rec)) << seg;
    EXPECT_EQ(qv_shm_load(rec.used), static_cast<uint64_t>(kSlow + kFast));
    EXPECT_EQ(qv_shm_load(rec.errors), 0u);
    // A request leaves the busy count after its reply is out, which the client may see first.
    EXPECT_TRUE(eventually([&] {
        qv_shm_orx_worker_t now;
        return read_orx_record(seg, "node1", &now) && qv_shm_load(now.busy) == 0;
    }));
    EXPECT_EQ(qv_shm_load(rec.port), backend.orx_port());
    // Each process has at most one request in flight, so more than one at once in the
    // shared record means several processes were counting into it together.
    EXPECT_GE(qv_shm_load(rec.max_busy), 2);

    ns.stop();
    for (pid_t k : kids)
        EXPECT_TRUE(process_gone(k)) << k;
}

}  // namespace
}  // namespace e2e
