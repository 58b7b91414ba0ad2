#!/usr/bin/env python3
"""Fault soak: nshost with the plug-in and a balancer over three demo back-ends, under a
steady load of GETs and POSTs with checked bodies, while back-ends are killed and restarted
at random. At most one back-end is down at a time, so every request that may be retried
must succeed. Checks every response, the members' states after the faults (through the
status worker), and the memory of every process; prints the counts and exits non-zero on
any corrupted response, lost recoverable request, member left in error or memory growth.

Settings (environment): SOAK_SECONDS (default 180), SOAK_CLIENTS (16), SOAK_PROCESSES (2),
SOAK_THREADS (32), SOAK_SEED, SOAK_RSS_SLACK_KB (8192), SOAK_LEAK_CHECK (1: ASan/LSan build,
one nshost process, leak reports fail the run), BUILD (the build folder), SOAK_KEEP (keep
the run folder).
"""

import hashlib
import http.client
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(os.environ.get("BUILD", os.path.join(ROOT, "build")))
SECONDS = float(os.environ.get("SOAK_SECONDS", "180"))
CLIENTS = int(os.environ.get("SOAK_CLIENTS", "16"))
LEAK_CHECK = os.environ.get("SOAK_LEAK_CHECK", "0") == "1"
PROCESSES = int(os.environ.get("SOAK_PROCESSES", "1" if LEAK_CHECK else "2"))
THREADS = int(os.environ.get("SOAK_THREADS", "32"))
SEED = int(os.environ.get("SOAK_SEED", str(int(time.time()))))
RSS_SLACK_KB = int(os.environ.get("SOAK_RSS_SLACK_KB", "8192"))
KEEP = os.environ.get("SOAK_KEEP", "0") == "1"
NODES = ("node1", "node2", "node3")
# The first request-body packet holds this much; a POST no larger stays recoverable.
RECOVERABLE_POST = 8000

ALPHABET = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"
PATTERN = ALPHABET * (300000 // len(ALPHABET) + 1)
GET_SIZES = (0, 100, 10240, 65536, 250000)


def log(msg):
    print("soak: " + msg, flush=True)


class Backend:
    def __init__(self, route, run_dir, env):
        self.route, self.run_dir, self.env = route, run_dir, env
        self.port = 0
        self.proc = None
        self.log = open(os.path.join(run_dir, route + ".log"), "ab")

    def start(self):
        exe = os.path.join(BUILD, "bin", "tarnel-demo-backend")
        for _ in range(50):
            self.proc = subprocess.Popen(
                [exe, "--orx13-port", str(self.port), "--route", self.route],
                stdout=subprocess.PIPE, stderr=self.log, env=self.env)
            line = self.proc.stdout.readline().decode()
            m = re.match(r"orx13 listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                return
            self.proc.wait()
            time.sleep(0.1)  # the old process's port may still be taken
        raise RuntimeError("back-end %s does not start" % self.route)

    def kill(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait()
        self.proc.stdout.close()
        self.proc = None

    def up(self):
        return self.proc is not None


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def fail(self, what):
        with self.lock:
            self.counts["FAILED"] = self.counts.get("FAILED", 0) + 1
            if len(self.failures) < 30:
                self.failures.append(what)


class Chaos(threading.Thread):
    """Kills one back-end at a time (SIGKILL or SIGTERM) and restarts it after a while."""

    def __init__(self, backends, rng, stop, stats):
        super().__init__(daemon=True)
        self.backends, self.rng, self.stop, self.stats = backends, rng, stop, stats
        self.lock = threading.Lock()
        self.kills = []  # (time of the kill, time of the restart or None)

    def killed_during(self, start, end):
        with self.lock:
            for k, r in self.kills:
                if k <= end + 0.05 and (r is None or r >= start - 0.05):
                    return True
        return False

    def run(self):
        while not self.stop.wait(self.rng.uniform(0.5, 3.0)):
            b = self.rng.choice(self.backends)
            sig = self.rng.choice((signal.SIGKILL, signal.SIGTERM))
            with self.lock:
                self.kills.append((time.time(), None))
            b.kill(sig)
            self.stats.add("back-end kills")
            self.stop.wait(self.rng.uniform(0.3, 3.0))
            b.start()
            with self.lock:
                self.kills[-1] = (self.kills[-1][0], time.time())
            self.stats.add("back-end restarts")


class Client(threading.Thread):
    def __init__(self, port, rng, stop, stats, chaos):
        super().__init__(daemon=True)
        self.port, self.rng, self.stop, self.stats, self.chaos = port, rng, stop, stats, chaos
        self.conn = None

    def connection(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        return self.conn

    def drop(self):
        if self.conn is not None:
            self.conn.close()
        self.conn = None

    def one(self):
        if self.rng.random() < 0.5:
            n = self.rng.choice(GET_SIZES)
            method, path, body, kind = "GET", "/bytes?n=%d" % n, None, "GET"
            expected = PATTERN[:n]
        else:
            n = self.rng.randint(0, RECOVERABLE_POST)
            body = self.rng.randbytes(n)
            method, path, kind = "POST", "/echo", "POST"
            expected = body
        sum_ = hashlib.sha256(expected).hexdigest()
        headers = {"X-Soak-Sum": sum_}
        if body is not None:
            headers["Content-Type"] = "application/octet-stream"
        start = time.time()
        got_status = None
        try:
            c = self.connection()
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            got_status = r.status
            data = r.read()
            will_close = r.will_close
        except (http.client.IncompleteRead, ConnectionError, http.client.HTTPException,
                socket.timeout, OSError) as e:
            self.drop()
            end = time.time()
            if got_status is not None and self.chaos.killed_during(start, end):
                # The reply had begun when its back-end died: nothing may be retried then.
                self.stats.add("cut after headers (back-end killed mid-reply)")
                return
            self.stats.fail("%s %s (%d bytes): %s after status %s" %
                            (method, path, n, type(e).__name__, got_status))
            return
        end = time.time()
        self.stats.add("requests")
        self.stats.add(kind)
        if will_close:
            self.drop()
        if got_status == 200:
            if kind == "GET":
                good = data == expected
            else:
                good = (data.endswith(b"\n\n" + body) and
                        (b"body-length: %d\n" % n) in data and b"method: POST\n" in data and
                        (b"x-soak-sum: " + sum_.encode()) in data[:len(data) - n].lower())
                if good:
                    good = hashlib.sha256(data[len(data) - n:]).hexdigest() == sum_
            if good:
                self.stats.add("ok")
            else:
                self.stats.fail("%s %s (%d bytes): corrupted body (%d bytes received: %r)" %
                                (method, path, n, len(data), data[:160]))
        elif got_status in (500, 502, 503, 504):
            self.stats.add("clean errors")
            # Another member was always up: a request that may be retried must not fail.
            self.stats.fail("%s %s (%d bytes): lost recoverable request, status %d" %
                            (method, path, n, got_status))
        else:
            self.stats.fail("%s %s (%d bytes): unexpected status %d" %
                            (method, path, n, got_status))

    def run(self):
        while not self.stop.is_set():
            self.one()
        self.drop()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def fetch(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        c.close()


def member_states(port):
    status, text = fetch(port, "/tarnel-status?cmd=list&mime=txt")
    if status != 200:
        return {}
    return dict(re.findall(r"Member: name=(\S+) .*? state=(\S+)", text))


def main():
    rng = random.Random(SEED)
    run_dir = tempfile.mkdtemp(prefix="tarnel-soak.")
    env = dict(os.environ)
    if LEAK_CHECK:
        env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:log_path=" + \
            os.path.join(run_dir, "asan")
    log("seed %d, %ds, %d clients, %d nshost process(es) x %d threads, build %s, run %s" %
        (SEED, SECONDS, CLIENTS, PROCESSES, THREADS, BUILD, run_dir))
    backends = [Backend(n, run_dir, env) for n in NODES]
    for b in backends:
        b.start()

    conf = os.path.join(run_dir, "conf")
    os.makedirs(conf)
    with open(os.path.join(conf, "magnus.conf"), "w") as f:
        f.write('ServerName localhost\nErrorLog %s/nshost-error.log\n'
                'Init fn="load-modules" shlib="%s/lib/libtarnel_nsapi.so" '
                'funcs="qv_init,qv_service,qv_term"\n'
                'Init fn="qv_init" worker_file="%s/workers.properties" log_file="%s/tarnel.log" '
                'log_level="info" shm_file="%s/tarnel.shm"\n' %
                (run_dir, BUILD, conf, run_dir, run_dir))
    with open(os.path.join(conf, "obj.conf"), "w") as f:
        f.write('<Object name="default">\n'
                'Service fn="qv_service" path="/tarnel-status*" worker="status"\n'
                'Service fn="qv_service" worker="balancer"\n</Object>\n')
    with open(os.path.join(conf, "workers.properties"), "w") as f:
        f.write("worker.list=balancer,status\nworker.maintain=1\n")
        for b in backends:
            # The POSTs go to /echo, which is safe to send again: recovery_options 32 lets a
            # POST that reached a back-end killed under it go to another member, so that
            # its body is resent from the recovery buffer (without it the POST fails, as
            # it must for a request that is not idempotent).
            f.write("worker.%s.type=orx13\nworker.%s.host=127.0.0.1\nworker.%s.port=%d\n"
                    "worker.%s.connect_timeout=2000\nworker.%s.reply_timeout=20000\n"
                    "worker.%s.recovery_options=32\nworker.%s.connection_pool_size=%d\n" %
                    ((b.route,) * 3 + (b.port,) + (b.route,) * 4 + (THREADS,)))
        f.write("worker.balancer.type=lb\nworker.balancer.balance_workers=%s\n"
                "worker.balancer.sticky_session=false\nworker.balancer.recover_time=2\n"
                "worker.status.type=status\n" % ",".join(NODES))

    port_file = os.path.join(run_dir, "nshost.port")
    nshost_out = open(os.path.join(run_dir, "nshost.out"), "wb")
    nshost = subprocess.Popen(
        [os.path.join(BUILD, "bin", "nshost"), "-c", conf, "-p", "0", "--port-file", port_file,
         "--processes", str(PROCESSES), "--threads", str(THREADS)],
        stdout=nshost_out, stderr=subprocess.STDOUT, env=env)
    for _ in range(200):
        if os.path.exists(port_file) or nshost.poll() is not None:
            break
        time.sleep(0.05)
    if not os.path.exists(port_file):
        log("nshost did not start; see %s" % run_dir)
        if nshost.poll() is None:
            nshost.kill()
        for b in backends:
            b.kill(signal.SIGTERM)
        return 1
    port = int(open(port_file).read())
    for _ in range(100):
        try:
            if fetch(port, "/bytes?n=1")[0] == 200:
                break
        except OSError:
            pass
        time.sleep(0.1)

    stats = Stats()
    stop_load, stop_chaos = threading.Event(), threading.Event()
    chaos = Chaos(backends, rng, stop_chaos, stats)
    clients = [Client(port, random.Random(rng.random()), stop_load, stats, chaos)
               for _ in range(CLIENTS)]
    for c in clients:
        c.start()
    chaos.start()

    samples = {}  # pid -> [(time, rss kB)]
    names = {}
    t0 = time.time()
    last_report = t0
    while time.time() - t0 < SECONDS:
        time.sleep(0.5)
        now = time.time()
        procs = [("nshost", nshost.pid)] + [("nshost child", p) for p in children(nshost.pid)]
        procs += [(b.route, b.proc.pid) for b in backends if b.up()]
        for name, pid in procs:
            r = rss_kb(pid)
            if r is not None:
                samples.setdefault(pid, []).append((now - t0, r))
                names[pid] = name
        if now - last_report >= 30:
            last_report = now
            log("%3ds: %s" % (now - t0, ", ".join("%s %d" % kv for kv in
                                                  sorted(stats.counts.items()))))
    stop_chaos.set()
    chaos.join()

    # With every back-end up again the members must all come back to OK under the load.
    states = {}
    deadline = time.time() + 30
    while time.time() < deadline:
        try:
            states = member_states(port)
        except OSError:
            states = {}
        if len(states) == len(NODES) and all(s.startswith("OK") for s in states.values()):
            break
        time.sleep(0.5)
    stop_load.set()
    for c in clients:
        c.join()
    recovered = len(states) == len(NODES) and all(s.startswith("OK") for s in states.values())

    nshost.send_signal(signal.SIGTERM)
    try:
        nshost.wait(timeout=30)
    except subprocess.TimeoutExpired:
        nshost.kill()
        nshost.wait()
    for b in backends:
        if b.up():
            b.kill(signal.SIGTERM)
    nshost_rc = nshost.returncode

    text = open(os.path.join(run_dir, "tarnel.log"), errors="replace").read()
    # A failed attempt before the member's last one is retried on a new connection.
    retries = len(re.findall(r"failed \(recoverable\), .*\(attempt=1\)", text))
    failovers = len(re.findall(r"service failed, worker \S+ is in (local )?error state", text))
    forced = len(re.findall(r"Forcing recovery once", text))

    ok = True
    print()
    print("requests            %8d  (GET %d, POST %d)" % (
        stats.counts.get("requests", 0), stats.counts.get("GET", 0),
        stats.counts.get("POST", 0)))
    print("complete and correct%8d" % stats.counts.get("ok", 0))
    print("clean errors        %8d" % stats.counts.get("clean errors", 0))
    print("cut after headers   %8d  (the back-end died while its reply was streaming)" %
          stats.counts.get("cut after headers (back-end killed mid-reply)", 0))
    print("retries             %8d  (same member, new connection)" % retries)
    print("failovers           %8d  (member put in error, request sent to another)" % failovers)
    print("forced recoveries   %8d" % forced)
    print("back-end kills      %8d  (restarts %d)" % (stats.counts.get("back-end kills", 0),
                                                    stats.counts.get("back-end restarts", 0)))
    print("member states after %s" % (" ".join("%s=%s" % kv for kv in sorted(states.items()))
                                      or "(status worker did not answer)"))
    if stats.failures:
        ok = False
        print("FAILED requests     %8d, first ones:" % stats.counts.get("FAILED", 0))
        for f in stats.failures:
            print("  " + f)
    if not recovered:
        ok = False
        print("FAILED: members did not all return to OK")
    if nshost_rc != 0:
        ok = False
        print("FAILED: nshost ended with status %d" % nshost_rc)
    if stats.counts.get("ok", 0) == 0:
        ok = False
        print("FAILED: no request succeeded")

    print("memory (RSS kB, after warm-up -> end):")
    for pid, s in sorted(samples.items()):
        if len(s) < 8 or s[-1][0] - s[0][0] < SECONDS / 2:
            continue  # a back-end that did not live long enough to say anything
        warm = s[len(s) // 4][1]
        end = max(r for _, r in s[-len(s) // 4:])
        grew = end - warm
        bad = grew > max(RSS_SLACK_KB, warm // 10)
        print("  %-13s %7d %8d -> %8d  %+d%s" % (names[pid], pid, warm, end, grew,
                                                 "  GROWS" if bad else ""))
        if bad:
            ok = False
    if LEAK_CHECK:
        reports = [f for f in os.listdir(run_dir) if f.startswith("asan")]
        leaks = ""
        for f in reports:
            leaks += open(os.path.join(run_dir, f), errors="replace").read()
        if "ERROR:" in leaks:
            ok = False
            print("FAILED: sanitizer reports:")
            print("\n".join(leaks.splitlines()[:60]))
        else:
            print("sanitizer: no leak or error reports (%d report files)" % len(reports))

    print("soak %s (seed %d)" % ("passed" if ok else "FAILED", SEED))
    if ok and not KEEP:
        shutil.rmtree(run_dir, ignore_errors=True)
    else:
        print("run folder kept: %s" % run_dir)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
