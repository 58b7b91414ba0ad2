#!/usr/bin/env python3
"""Network fault rig: two web-server hosts (nshost with the plug-in, two processes, a
balancer and a status worker each) and three back-end hosts (tarnel-demo-backend), each in
a network namespace of its own on a bridge in a switch namespace. Nothing is added to the
caller's namespace: the clients run inside the web-server hosts' namespaces and talk to
nshost over that host's loopback.

Every fault runs under a checked load of GETs and POSTs with sessions; each session is
shared by one client on each web-server host, so stickiness is checked across hosts. For
every fault one row is printed: requests sent, succeeded, failed, failed cleanly (a 502 or
504 for a POST whose body had reached a back-end), retried attempts, corrupted bodies,
seconds until the member left the rotation and until it came back, sessions that moved,
and the longest request. Exits non-zero when a row breaks its goal.

Settings (environment): FAULTS_SHORT=1 (the short matrix), FAULTS_ONLY (comma-separated
fault ids), FAULTS_CLIENTS (clients per web-server host), BUILD, FAULTS_KEEP=1 (keep the
run folder), FAULTS_SEED.
"""

import ctypes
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
SHORT = os.environ.get("FAULTS_SHORT", "0") == "1"
ONLY = [x for x in os.environ.get("FAULTS_ONLY", "").split(",") if x]
CLIENTS = int(os.environ.get("FAULTS_CLIENTS", "4" if SHORT else "6"))
KEEP = os.environ.get("FAULTS_KEEP", "0") == "1"
TRACE = os.environ.get("FAULTS_TRACE", "0") == "1"
SEED = int(os.environ.get("FAULTS_SEED", str(int(time.time()))))
PROCESSES, THREADS = 2, 8
HTTP_PORT, ORX_PORT = 8080, 8009
# Phases are scaled by this: the short matrix keeps the same steps, in less time.
SCALE = 0.5 if SHORT else 1.0
# No single request may take longer (the longest legitimate path is a few reply time-outs
# over three members); past it the client counts a hang.
HANG_SECONDS = 40
# How long each fault is held (not scaled: it must outlast the probes and time-outs).
HOLD = 8
# A request bound in count as well as time: no client loop runs past this many requests.
MAX_REQUESTS_PER_CLIENT = 200000

TAG = "tf%d" % (os.getpid() % 100000)
SUBNET = "10.218.18."
WEB = {"ws1": SUBNET + "1", "ws2": SUBNET + "2"}
BACK = {"node1": SUBNET + "11", "node2": SUBNET + "12", "node3": SUBNET + "13"}
NODES = tuple(BACK)

ALPHABET = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_"
PATTERN = ALPHABET * (300000 // len(ALPHABET) + 1)
GET_SIZES = (0, 100, 10240, 65536, 250000)
SMALL_POST = 8000   # fits the first body packet: stays recoverable
LARGE_POST = 30000  # needs body requests: once the back-end asked, it cannot be resent

# Member settings the rig recommends (and proves); times in ms unless named seconds.
RECOMMENDED = {
    # A vanished host fails the connect in 1.5 s. Not 1 s: the kernel resends a lost SYN
    # after 1 s, so on a lossy link a 1 s time-out fails a connect for every lost packet.
    "socket_connect_timeout": "1500",
    "ping_mode": "A",                   # probe on connect, before a request, and idle
    "ping_timeout": "1000",
    "connection_ping_interval": "2",    # seconds; below the firewall's idle time-out
    "connection_pool_timeout": "3",     # seconds; closes idle connections before it
    "socket_keepalive": "true",
    "reply_timeout": "3000",
}
BALANCER = {"recover_time": "2", "max_reply_timeouts": "1"}
# The firewall between the hosts forgets a flow idle this long (seconds).
FIREWALL_IDLE = 6

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


def log(msg):
    print("faults: " + msg, flush=True)


def ns_name(host):
    return "%s-%s" % (TAG, host)


def enter_ns(host):
    """Moves the calling thread (only) into a host's network namespace."""
    fd = os.open("/run/netns/" + ns_name(host), os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns into " + ns_name(host))
    finally:
        os.close(fd)


def sh(*args, check=True):
    r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), r.stdout.decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def ip(host, *args, check=True):
    return sh("ip", "-n", ns_name(host), *args, check=check)


def nsexec(host, *args, check=True):
    return sh("nsenter", "--net=/run/netns/" + ns_name(host), "--", *args, check=check)


def spawn(host, args, **kw):
    return subprocess.Popen(["nsenter", "--net=/run/netns/" + ns_name(host), "--"] + args,
                            **kw)


class Net:
    """The switch namespace with its bridge, and one namespace per host."""

    def __init__(self, run_dir):
        self.run_dir = run_dir
        self.hosts = list(WEB) + list(NODES)
        self.made = []
        self.delays = {}  # host -> (vde_switch, wirefilter) processes

    def up(self):
        for h in ["sw"] + self.hosts:
            sh("ip", "netns", "add", ns_name(h))
            self.made.append(h)
            ip(h, "link", "set", "lo", "up")
        ip("sw", "link", "add", "br0", "type", "bridge")
        ip("sw", "link", "set", "br0", "up")
        addrs = dict(WEB, **BACK)
        for h in self.hosts:
            ip("sw", "link", "add", "v-" + h, "type", "veth", "peer", "name", "eth0", "netns",
               ns_name(h))
            ip("sw", "link", "set", "v-" + h, "master", "br0", "up")
            ip(h, "addr", "add", addrs[h] + "/24", "dev", "eth0")
            ip(h, "link", "set", "eth0", "up")
        # Static neighbours: nothing waits on address resolution through a slow link.
        macs = {h: re.search(r"link/ether (\S+)", ip(h, "link", "show", "eth0")).group(1)
                for h in self.hosts}
        for h in self.hosts:
            for o in self.hosts:
                if o != h:
                    ip(h, "neigh", "replace", addrs[o], "lladdr", macs[o], "dev", "eth0",
                       "nud", "permanent")

    def down(self):
        for h in list(self.delays):
            self.undelay(h)
        for h in reversed(self.made):
            sh("ip", "netns", "del", ns_name(h), check=False)
        self.made = []

    # -- faults of the link

    def nft(self, host, ruleset):
        path = os.path.join(self.run_dir, "nft-%s.rules" % host)
        with open(path, "w") as f:
            f.write(ruleset)
        nsexec(host, "nft", "-f", path)

    def clear_nft(self, host):
        nsexec(host, "nft", "flush", "ruleset")

    def blackhole(self, host):
        self.nft(host, "table inet tarnel_fault {\n"
                 " chain in { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
                 " chain out { type filter hook output priority 0; oifname \"eth0\" drop; }\n"
                 "}\n")

    def lossy(self, host, percent):
        self.nft(host, "table inet tarnel_fault {\n"
                 " chain in { type filter hook input priority 0;"
                 " iifname \"eth0\" numgen random mod 100 < %d drop; }\n"
                 " chain out { type filter hook output priority 0;"
                 " oifname \"eth0\" numgen random mod 100 < %d drop; }\n"
                 "}\n" % (percent, percent))

    def idle_firewall(self, host, idle_seconds):
        """A stateful firewall that forgets flows idle for idle_seconds and then drops their
        packets without a reset, as firewalls between tiers do. The rules come first: they
        bring connection tracking (and its settings) into being on a fresh machine."""
        self.nft(host, "table inet tarnel_fault {\n"
                 " chain in { type filter hook input priority 0;"
                 " iifname \"eth0\" ct state invalid drop; }\n"
                 " chain out { type filter hook output priority 0;"
                 " oifname \"eth0\" ct state invalid drop; }\n"
                 "}\n")
        nsexec(host, "sysctl", "-q", "-w",
               "net.netfilter.nf_conntrack_tcp_timeout_established=%d" % idle_seconds,
               "net.netfilter.nf_conntrack_tcp_loose=0")

    def delay(self, host, ms, jitter):
        """Delays both directions of host's link: its port moves to a bridge of its own,
        joined to the main bridge through two taps with a wirefilter between them."""
        d = os.path.join(self.run_dir, "vde-" + host)
        os.makedirs(d, exist_ok=True)
        a, b, br = "ta-" + host, "tb-" + host, "bd-" + host
        ip("sw", "link", "add", br, "type", "bridge")
        ip("sw", "link", "set", br, "up")
        for t in (a, b):
            ip("sw", "tuntap", "add", t, "mode", "tap")
        ip("sw", "link", "set", "v-" + host, "nomaster")
        ip("sw", "link", "set", "v-" + host, "master", br, "up")
        ip("sw", "link", "set", a, "master", br, "up")
        ip("sw", "link", "set", b, "master", "br0", "up")
        out = open(os.path.join(self.run_dir, "vde-%s.log" % host), "ab")
        sock = os.path.join(d, "sw")
        switch = spawn("sw", ["vde_switch", "--hub", "--tap", a, "--sock", sock],
                       stdin=subprocess.PIPE, stdout=out, stderr=out, start_new_session=True)
        for _ in range(100):
            if os.path.exists(os.path.join(sock, "ctl")):
                break
            time.sleep(0.05)
        wire = spawn("sw", ["wirefilter", "-v", "%s:tap://%s" % (sock, b),
                            "-d", "%d+%d" % (ms, jitter)],
                     stdin=subprocess.PIPE, stdout=out, stderr=out, start_new_session=True)
        self.delays[host] = (switch, wire)
        time.sleep(0.5)

    def undelay(self, host):
        for p in self.delays.pop(host, ()):
            p.kill()
            p.wait()
        a, b, br = "ta-" + host, "tb-" + host, "bd-" + host
        ip("sw", "link", "set", "v-" + host, "nomaster", check=False)
        ip("sw", "link", "set", "v-" + host, "master", "br0", "up", check=False)
        for t in (a, b, br):
            ip("sw", "link", "del", t, check=False)

    def rtt_ms(self, src, dst_host):
        """The median time of a TCP connect (one round trip) to the back-end host."""
        def measure():
            times = []
            for _ in range(7):
                t = time.time()
                with socket.create_connection((BACK[dst_host], ORX_PORT), timeout=5):
                    times.append((time.time() - t) * 1000)
            return sorted(times)[len(times) // 2]
        return "%.0f" % in_ns_call(src, measure)


class Backend:
    def __init__(self, name, run_dir):
        self.name, self.run_dir = name, run_dir
        self.proc = None
        self.log = open(os.path.join(run_dir, name + ".log"), "ab")

    def start(self):
        exe = os.path.join(BUILD, "bin", "tarnel-demo-backend")
        for _ in range(50):
            self.proc = spawn(self.name, [exe, "--bind", BACK[self.name], "--orx13-port",
                                          str(ORX_PORT), "--route", self.name],
                              stdout=subprocess.PIPE, stderr=self.log)
            line = self.proc.stdout.readline().decode()
            if line.startswith("orx13 listening on"):
                return
            self.proc.wait()
            time.sleep(0.1)
        raise RuntimeError("back-end %s does not start" % self.name)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
        self.proc = None


def properties(member, balancer):
    lines = ["worker.list=balancer,status", "worker.maintain=1"]
    for n in NODES:
        lines += ["worker.%s.type=orx13" % n, "worker.%s.host=%s" % (n, BACK[n]),
                  "worker.%s.port=%d" % (n, ORX_PORT), "worker.%s.route=%s" % (n, n),
                  "worker.%s.connection_pool_size=%d" % (n, THREADS)]
        lines += ["worker.%s.%s=%s" % (n, k, v) for k, v in member.items()]
    lines += ["worker.balancer.type=lb", "worker.balancer.balance_workers=" + ",".join(NODES)]
    lines += ["worker.balancer.%s=%s" % kv for kv in balancer.items()]
    lines += ["worker.status.type=status"]
    return "\n".join(lines) + "\n"


class Web:
    """nshost with the plug-in on one web-server host."""

    def __init__(self, name, run_dir):
        self.name = name
        self.dir = os.path.join(run_dir, name)
        os.makedirs(self.dir, exist_ok=True)
        self.proc = None
        self.log_path = os.path.join(self.dir, "tarnel.log")
        self.up = threading.Event()

    def configure(self, member, balancer):
        d = self.dir
        with open(os.path.join(d, "magnus.conf"), "w") as f:
            f.write('ServerName %s\nErrorLog %s/nshost-error.log\n'
                    'Init fn="load-modules" shlib="%s/lib/libtarnel_nsapi.so" '
                    'funcs="qv_init,qv_service,qv_term"\n'
                    'Init fn="qv_init" worker_file="%s/workers.properties" log_file="%s" '
                    'log_level="info" shm_file="%s/tarnel.shm"\n' %
                    (self.name, d, BUILD, d, self.log_path, d))
        with open(os.path.join(d, "obj.conf"), "w") as f:
            f.write('<Object name="default">\n'
                    'Service fn="qv_service" path="/tarnel-status*" worker="status"\n'
                    'Service fn="qv_service" worker="balancer"\n</Object>\n')
        with open(os.path.join(d, "workers.properties"), "w") as f:
            f.write(properties(member, balancer))

    def start(self):
        port_file = os.path.join(self.dir, "nshost.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        out = open(os.path.join(self.dir, "nshost.out"), "ab")
        self.proc = spawn(self.name, [os.path.join(BUILD, "bin", "nshost"), "-c", self.dir,
                                      "-p", str(HTTP_PORT), "--port-file", port_file,
                                      "--processes", str(PROCESSES), "--threads",
                                      str(THREADS)], stdout=out, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            if os.path.exists(port_file) or self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.exists(port_file):
            raise RuntimeError("nshost on %s did not start; see %s" % (self.name, self.dir))
        self.up.set()

    def pids(self):
        if self.proc is None:
            return []
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                kids = [int(x) for x in f.read().split()]
        except OSError:
            kids = []
        return [self.proc.pid] + kids

    def kill(self):
        """SIGKILL to every process, the master first so that it restarts none."""
        self.up.clear()
        pids = self.pids()
        for p in pids:
            try:
                os.kill(p, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc is not None:
            self.proc.wait()
        for p in pids[1:]:
            for _ in range(100):
                if not os.path.exists("/proc/%d" % p):
                    break
                time.sleep(0.02)
        self.proc = None

    def stop(self):
        self.up.clear()
        if self.proc is None:
            return 0
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.kill()
            rc = -9
        self.proc = None
        return rc

    def log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except OSError:
            return 0

    def log_since(self, offset):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(offset)
                return f.read().decode(errors="replace")
        except OSError:
            return ""


def in_ns_call(host, fn):
    """Runs fn() on a thread inside host's namespace and returns its result."""
    box = {}

    def run():
        try:
            enter_ns(host)
            box["r"] = fn()
        except Exception as e:  # handed back to the caller
            box["e"] = e
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(60)
    if "e" in box:
        raise box["e"]
    return box.get("r")


def fetch(path, timeout=5):
    c = http.client.HTTPConnection("127.0.0.1", HTTP_PORT, timeout=timeout)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.read().decode(errors="replace")
    finally:
        c.close()


def member_states():
    _, text = fetch("/tarnel-status?cmd=list&mime=txt")
    return dict(re.findall(r"Member: name=(\S+) .*?state=(\S+)", text))


def member_lines():
    _, text = fetch("/tarnel-status?cmd=list&mime=txt")
    return [" ".join(w for w in l.split() if w.split("=")[0] in (
        "name", "state", "lbvalue", "busy", "errors", "reply_timeouts", "elected"))
        for l in text.splitlines() if l.startswith("Member:")]


class Session:
    """A session shared by one client on each web-server host."""

    def __init__(self, sid):
        self.sid = sid
        self.lock = threading.Lock()
        self.cookie = None   # the JSESSIONID value, whose suffix is the member
        self.member = None   # the member that holds the session

    def route(self):
        with self.lock:
            return self.member


class Row:
    def __init__(self, fault, victim):
        self.fault, self.victim = fault, victim
        self.lock = threading.Lock()
        self.c = dict(sent=0, ok=0, failed=0, clean=0, corrupted=0, hangs=0)
        self.failures = []
        self.moved = set()       # session ids whose member changed
        self.misplaced = set()   # of those, sessions that were not on the victim
        self.share = {n: 0 for n in NODES}  # requests without a session, by member
        self.longest = 0.0
        self.slowest = ""
        self.inflight = 0
        self.left = None
        self.back = None
        self.retried = 0
        self.notes = []
        self.problems = []

    def add(self, key, n=1):
        with self.lock:
            self.c[key] += n

    def fail(self, what, key="failed"):
        with self.lock:
            self.c[key] += 1
            if len(self.failures) < 20:
                self.failures.append(what)


class Load:
    def __init__(self, sessions, rng):
        self.sessions = sessions
        self.rng = rng
        self.row = None
        self.stop = threading.Event()
        self.paused = {h: threading.Event() for h in WEB}
        self.threads = []

    def start(self, webs):
        for h in WEB:
            for i in range(CLIENTS):
                t = threading.Thread(target=self.client, daemon=True,
                                     args=(h, webs[h], self.sessions[i],
                                           random.Random(self.rng.random())))
                t.start()
                self.threads.append(t)

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(HANG_SECONDS + 10)

    def client(self, host, web, session, rng):
        enter_ns(host)
        conn = None
        for _ in range(MAX_REQUESTS_PER_CLIENT):
            if self.stop.is_set():
                break
            row = self.row
            if row is None or self.paused[host].is_set() or not web.up.is_set():
                conn = None
                time.sleep(0.05)
                continue
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", HTTP_PORT,
                                                  timeout=HANG_SECONDS)
            if not self.one(conn, row, session, rng, web):
                conn.close()
                conn = None

    def one(self, conn, row, session, rng, web):
        """One checked request; False when the connection must be dropped."""
        pick = rng.random()
        headers, body, with_session = {}, None, False
        if pick < 0.30:
            method, path, kind, with_session = "GET", "/session", "session", True
        elif pick < 0.55:
            n = rng.choice(GET_SIZES)
            method, path, kind = "GET", "/bytes?n=%d" % n, "bytes"
        elif pick < 0.70:
            method, path, kind = "GET", "/echo?k=%d" % rng.randrange(1 << 30), "echo"
        else:
            n = LARGE_POST if rng.random() < 0.05 else rng.randint(0, SMALL_POST)
            body = rng.randbytes(n)
            method, path, kind = "POST", "/echo", "echo"
            with_session = rng.random() < 0.66
            headers["Content-Type"] = "application/octet-stream"
            headers["X-Sum"] = hashlib.sha256(body).hexdigest()
        before = None
        if with_session:
            with session.lock:
                before = session.member
                if session.cookie:
                    headers["Cookie"] = "JSESSIONID=" + session.cookie
        start = time.time()
        with row.lock:
            row.inflight += 1
        try:
            return self.exchange(conn, row, session, rng, web, method, path, body, headers,
                                 kind, with_session, before, start)
        finally:
            with row.lock:
                row.inflight -= 1

    def exchange(self, conn, row, session, rng, web, method, path, body, headers, kind,
                 with_session, before, start):
        status, data, err = None, b"", None
        keep = True
        try:
            conn.request(method, path, body=body, headers=headers)
            r = conn.getresponse()
            status = r.status
            data = r.read()
            cookie = r.getheader("Set-Cookie") or ""
            keep = not r.will_close
        except (socket.timeout, TimeoutError) as e:
            err, keep = "hang (%s)" % type(e).__name__, False
        except (http.client.HTTPException, OSError) as e:
            err, keep = type(e).__name__, False
        took = time.time() - start
        if not web.up.is_set():
            return False  # its own web server was killed under it: not the plug-in's doing
        row.add("sent")
        what = "%s %s (%d bytes) via %s" % (method, path, len(body or b""), web.name)
        with row.lock:
            if took > row.longest:
                row.longest = took
                row.slowest = "%s, %.1fs from %s" % (what, took,
                                                     time.strftime("%H:%M:%S",
                                                                   time.localtime(start)))
        if err is not None:
            row.fail("%s: %s after %.1fs, status %s" % (what, err, took, status),
                     "hangs" if err.startswith("hang") else "failed")
            return False
        if status != 200:
            if method == "POST" and status in (502, 504):
                row.add("clean")  # its body had gone to a back-end that then failed
            else:
                row.fail("%s: status %d after %.1fs" % (what, status, took))
            return keep
        served = None
        if kind == "bytes":
            n = int(path.split("=")[1])
            good = data == PATTERN[:n]
        else:
            m = re.match(rb"backend: (\S+)\n", data)
            served = m.group(1).decode() if m else None
            if kind == "session":
                good = served is not None and re.search(rb"\nsession: \S+\nvisits: \d+\n",
                                                        data) is not None
            elif method == "GET":
                good = served is not None and (b"query: " + path.split("?")[1].encode()) in data
            else:
                good = (served is not None and data.endswith(b"\n\n" + body) and
                        (b"body-length: %d\n" % len(body)) in data and
                        b"method: POST\n" in data and
                        (b"x-sum: " + headers["X-Sum"].encode()) in data.lower())
        if not good:
            row.fail("%s: corrupted reply (%d bytes: %r)" % (what, len(data), data[:120]),
                     "corrupted")
            return False
        row.add("ok")
        if served is not None and not with_session:
            with row.lock:
                row.share[served] = row.share.get(served, 0) + 1
        if with_session and served is not None:
            with session.lock:
                if before is not None and served != before:
                    with row.lock:
                        row.moved.add(session.sid)
                        if before != row.victim:
                            row.misplaced.add(session.sid)
                m = re.search(r"JSESSIONID=([^;]+)", cookie)
                if m:
                    session.cookie = m.group(1)
                    session.member = served
        return keep


class Watch(threading.Thread):
    """Polls the victim member's state on both web-server hosts."""

    def __init__(self, webs, victim):
        super().__init__(daemon=True)
        self.webs, self.victim = webs, victim
        self.stop = threading.Event()
        self.samples = []  # (time, host, state)
        self.lock = threading.Lock()

    def run(self):
        pollers = [threading.Thread(target=self.poll, args=(h,), daemon=True) for h in WEB]
        for p in pollers:
            p.start()
        for p in pollers:
            p.join()

    def poll(self, host):
        enter_ns(host)
        while not self.stop.wait(0.2):
            if not self.webs[host].up.is_set():
                continue
            try:
                st = member_states().get(self.victim)
            except (OSError, http.client.HTTPException):
                continue
            with self.lock:
                self.samples.append((time.time(), host, st))
            if TRACE and host == "ws1" and int(time.time() * 5) % 5 == 0:
                row = self.row_ref()
                log("trace sent=%s %s" % (row.c["sent"], member_lines()))

    def transitions(self):
        with self.lock:
            s = list(self.samples)
        t0 = s[0][0] if s else 0
        last, out = {}, []
        for t, h, st in s:
            if last.get(h) != st:
                last[h] = st
                out.append("%s %s@%.1f" % (h, st, t - t0))
        return ", ".join(out)

    def first(self, since, pred, every_host=False):
        with self.lock:
            s = [x for x in self.samples if x[0] >= since]
        if not every_host:
            for t, _, st in s:
                if st and pred(st):
                    return t
            return None
        got = {}
        for t, h, st in s:
            if st and pred(st):
                got.setdefault(h, t)
            else:
                got.pop(h, None)
        return max(got.values()) if len(got) == len(WEB) else None


def is_err(st):
    return st.startswith("ERR")


def is_ok(st):
    return st in ("OK", "OK/IDLE")


class Rig:
    def __init__(self):
        self.run_dir = tempfile.mkdtemp(prefix="tarnel-faults.")
        self.net = Net(self.run_dir)
        self.backends = {n: Backend(n, self.run_dir) for n in NODES}
        self.webs = {h: Web(h, self.run_dir) for h in WEB}
        self.rng = random.Random(SEED)
        self.sessions = [Session(i) for i in range(CLIENTS)]
        self.load = Load(self.sessions, self.rng)
        self.rows = []
        self.settings = (dict(RECOMMENDED), dict(BALANCER))

    def wait(self, seconds):
        time.sleep(seconds * SCALE)

    def web_states(self, host):
        try:
            return in_ns_call(host, member_states)
        except (OSError, http.client.HTTPException):
            return {}

    def wait_all_ok(self, limit=30):
        deadline = time.time() + limit
        states = {}
        while time.time() < deadline:
            states = {h: self.web_states(h) for h in WEB}
            if all(len(s) == len(NODES) and all(is_ok(v) for v in s.values())
                   for s in states.values()):
                return True, states
            time.sleep(0.3)
        return False, states

    def restart_webs(self, member, balancer):
        for w in self.webs.values():
            w.stop()
            w.configure(member, balancer)
            w.start()
        self.settings = (member, balancer)

    def new_sessions(self):
        """New sessions, spread over the members by their routes: the back-end takes up a
        session id it does not know yet, and the balancer routes by its suffix."""
        for i, s in enumerate(self.sessions):
            with s.lock:
                s.member = NODES[i % len(NODES)]
                s.cookie = "f%d-%d.%s" % (len(self.rows), i, s.member)

    def begin(self, fault, victim):
        row = Row(fault, victim)
        row.offsets = {h: w.log_size() for h, w in self.webs.items()}
        row.watch = Watch(self.webs, victim)
        row.watch.row_ref = lambda: row
        row.watch.start()
        self.new_sessions()
        row.notes.append("sessions on %s" % sorted(x.member or "-" for x in self.sessions))
        self.load.row = row
        return row

    def end(self, row, expect_error, t_fault, t_restore, allow_moves=True):
        if TRACE:
            log("sessions: %s" % [(x.sid, x.member) for x in self.sessions])
        ok, states = self.wait_all_ok()
        self.load.row = None
        deadline = time.time() + HANG_SECONDS + 5
        while row.inflight and time.time() < deadline:
            time.sleep(0.1)
        row.notes.append("slowest: " + row.slowest)
        row.watch.stop.set()
        row.watch.join()
        if expect_error:
            tl = row.watch.first(t_fault, is_err)
            row.left = None if tl is None else tl - t_fault
            tb = row.watch.first(t_restore, is_ok, every_host=True) if tl else None
            row.back = None if tb is None else tb - t_restore
            if tl is None:
                row.problems.append("member %s never left the rotation" % row.victim)
        if row.victim:
            row.notes.append("%s on each host: %s" % (row.victim, row.watch.transitions()))
        for h, w in self.webs.items():
            text = w.log_since(row.offsets[h])
            row.retried += len(re.findall(r"failed \(recoverable\)", text))
        if not ok:
            row.problems.append("members not all OK afterwards: %s" % states)
            for h in WEB:
                row.notes.append("%s: %s" % (h, in_ns_call(h, member_lines)))
        if not allow_moves and row.moved:
            row.problems.append("%d sessions moved" % len(row.moved))
        if row.misplaced:
            row.problems.append("%d sessions moved off healthy members" % len(row.misplaced))
        bad = row.c["failed"] + row.c["corrupted"] + row.c["hangs"]
        if bad:
            row.problems.append("%d failed, %d corrupted, %d hung requests" % (
                row.c["failed"], row.c["corrupted"], row.c["hangs"]))
        if row.c["ok"] == 0:
            row.problems.append("no request succeeded")
        self.rows.append(row)
        log(format_row(row))
        for f in row.failures[:8]:
            log("  " + f)
        if getattr(row, "contrast", False):
            # Shown for contrast: settings that are not expected to be safe.
            row.notes += ["(contrast) " + p for p in row.problems]
            row.problems = []
        for n in row.notes:
            log("  " + n)
        for p in row.problems:
            log("  PROBLEM: " + p)

    # -- the faults

    def f1_idle(self, fid, label, member, expect_safe, keepalive=None):
        """Idle pooled connections silently dropped by a stateful firewall."""
        self.restart_webs(member, self.settings[1])
        for h in WEB:
            if keepalive:
                nsexec(h, "sysctl", "-q", "-w", "net.ipv4.tcp_keepalive_time=%d" % keepalive,
                       "net.ipv4.tcp_keepalive_intvl=1")
        for n in NODES:
            self.net.idle_firewall(n, FIREWALL_IDLE)
        row = self.begin(fid + " idle drop: " + label, None)
        rounds = 1 if SHORT else 2
        t0 = time.time()
        for _ in range(rounds):
            time.sleep(3)  # fills the pools
            self.load.row = None
            time.sleep(FIREWALL_IDLE + 4)  # every pooled flow is forgotten by the firewall
            self.load.row = row
        time.sleep(3)
        for n in NODES:
            self.net.clear_nft(n)
            nsexec(n, "sysctl", "-q", "-w",
                   "net.netfilter.nf_conntrack_tcp_timeout_established=432000",
                   "net.netfilter.nf_conntrack_tcp_loose=1")
        row.contrast = not expect_safe
        self.end(row, False, t0, t0)
        for h in WEB:
            nsexec(h, "sysctl", "-q", "-w", "net.ipv4.tcp_keepalive_time=7200",
                   "net.ipv4.tcp_keepalive_intvl=75")

    def f2_blackhole(self):
        victim = "node2"
        if self.settings != (RECOMMENDED, BALANCER):
            self.restart_webs(dict(RECOMMENDED), dict(BALANCER))
        row = self.begin("2 back-end host blackholed", victim)
        self.wait(4)
        t_fault = time.time()
        self.net.blackhole(victim)
        time.sleep(HOLD)
        t_restore = time.time()
        self.net.clear_nft(victim)
        self.wait(6)
        self.end(row, True, t_fault, t_restore)

    def f3_sigstop(self, fid="3", label="", member=None):
        victim = "node3"
        if member is not None:
            self.restart_webs(member, self.settings[1])
        row = self.begin(fid + " back-end SIGSTOP" + label, victim)
        self.wait(4)
        t_fault = time.time()
        self.backends[victim].signal(signal.SIGSTOP)
        time.sleep(HOLD)
        t_restore = time.time()
        self.backends[victim].signal(signal.SIGCONT)
        self.wait(6)
        self.end(row, True, t_fault, t_restore)

    def f4_slow(self):
        victim = "node1"
        self.restart_webs(dict(RECOMMENDED), dict(BALANCER, method="Busyness"))
        self.net.delay(victim, 50, 20)
        rtt = self.net.rtt_ms("ws1", victim)
        row = self.begin("4a slow link 50+-20ms, Busyness", victim)
        row.notes.append("round trip ws1 -> %s: %s ms" % (victim, rtt))
        self.wait(12)
        self.end(row, False, time.time(), time.time(), allow_moves=False)
        self.net.undelay(victim)
        total = sum(row.share.values())
        fair = total / len(NODES) if total else 0
        log("  requests without session by member: %s" % row.share)
        if total == 0 or row.share[victim] >= fair:
            row.problems.append("slow member's share is not smaller: %s" % row.share)
            log("  PROBLEM: " + row.problems[-1])

        victim = "node2"
        self.net.lossy(victim, 3)
        row = self.begin("4b lossy link 3%", victim)
        self.wait(12)
        self.end(row, False, time.time(), time.time(), allow_moves=False)
        self.net.clear_nft(victim)

    def f5_restart(self):
        victim = "node1"
        if self.settings != (RECOMMENDED, BALANCER):
            self.restart_webs(dict(RECOMMENDED), dict(BALANCER))
        row = self.begin("5 back-end killed, restarted", victim)
        self.wait(4)
        t_fault = time.time()
        self.backends[victim].kill()
        time.sleep(HOLD)
        t_restore = time.time()
        self.backends[victim].start()
        self.wait(6)
        self.end(row, True, t_fault, t_restore)

    def f6_web_restart(self):
        row = self.begin("6 web host killed, restarted", None)
        self.wait(4)
        w = self.webs["ws1"]
        before = set(os.listdir(w.dir))
        w.kill()
        t_kill = time.time()
        self.wait(4)
        offset = w.log_size()
        w.start()
        row.notes.append("ws1 down for %.1fs; ws2 served alone" % (time.time() - t_kill))
        self.wait(6)
        text = w.log_since(offset)
        errors = [l for l in text.splitlines() if "] [error]" in l.lower() or "emerg" in l]
        if errors:
            row.problems.append("start-up after the kill logged errors: %s" % errors[:3])
        made = [f for f in set(os.listdir(w.dir)) - before if f.startswith("tarnel.shm.")]
        if not made:
            row.problems.append("no new shared segment after the restart")
        row.notes.append("new segment files %s; the killed master's remain: %s" % (
            sorted(made), sorted(f for f in before if f.startswith("tarnel.shm."))))
        self.end(row, False, t_kill, t_kill, allow_moves=False)

    def run(self):
        log("seed %d, %s matrix, %d clients per web host, build %s, run %s" % (
            SEED, "short" if SHORT else "full", CLIENTS, BUILD, self.run_dir))
        self.net.up()
        for b in self.backends.values():
            b.start()
        for w in self.webs.values():
            w.configure(*self.settings)
            w.start()
        self.load.start(self.webs)
        faults = self.matrix()
        for fid, fn in faults:
            if ONLY and fid not in ONLY and fid[0] not in ONLY:
                continue
            fn()
        self.load.finish()

    def matrix(self):
        rec = dict(RECOMMENDED)
        bare = {"socket_connect_timeout": "1000", "reply_timeout": "3000"}
        f1 = [("1", lambda: self.f1_idle("1", "recommended", rec, True))]
        if not SHORT:
            f1 = [
                ("1a", lambda: self.f1_idle("1a", "no probe, no pool time-out", bare, False)),
                # The time-outs alone: a request on a stale connection waits out
                # reply_timeout (60 s here, past the client's patience) before a retry.
                ("1r", lambda: self.f1_idle("1r", "time-outs only (60s, 5s)",
                                            {"socket_connect_timeout": "5000",
                                             "reply_timeout": "60000"}, False)),
                ("1b", lambda: self.f1_idle("1b", "probe before requests (P)",
                                            dict(bare, ping_mode="P", ping_timeout="1000"),
                                            True)),
                # Maintenance keeps connection_pool_minsize (half the pool by default)
                # connections open however long they idled.
                ("1c", lambda: self.f1_idle("1c", "pool time-out 3s",
                                            dict(bare, connection_pool_timeout="3"), False)),
                ("1d", lambda: self.f1_idle("1d", "pool time-out 3s, minsize 0",
                                            dict(bare, connection_pool_timeout="3",
                                                 connection_pool_minsize="0"), True)),
                ("1e", lambda: self.f1_idle("1e", "idle probes every 2s (I)",
                                            dict(bare, ping_mode="I", ping_timeout="1000",
                                                 connection_ping_interval="2"), True)),
                ("1f", lambda: self.f1_idle("1f", "TCP keep-alive 2s",
                                            dict(bare, socket_keepalive="true"), True,
                                            keepalive=2)),
                ("1g", lambda: self.f1_idle("1g", "recommended", rec, True)),
            ]
        f3 = [("3", self.f3_sigstop)]
        if not SHORT:
            # Without the probe before each request the hung back-end is met by requests
            # in flight: reply time-outs and max_reply_timeouts take it out of rotation.
            f3 += [("3b", lambda: self.f3_sigstop(
                "3b", ", no probe before requests", dict(rec, ping_mode="CI")))]
        return f1 + [("2", self.f2_blackhole)] + f3 + [
            ("4", self.f4_slow), ("5", self.f5_restart), ("6", self.f6_web_restart)]

    def close(self):
        self.load.stop.set()
        rcs = {}
        for h, w in self.webs.items():
            rcs[h] = w.stop()
        for b in self.backends.values():
            b.kill()
        self.net.down()
        return rcs


def fmt_s(v):
    return "-" if v is None else "%.1f" % v


HEADER = ("%-46s %6s %6s %6s %5s %6s %5s %6s %6s %5s %6s" %
          ("fault", "sent", "ok", "failed", "clean", "retried", "corr", "left s", "back s",
           "moved", "max s"))


def format_row(r):
    return ("%-46s %6d %6d %6d %5d %6d %5d %6s %6s %5d %6.1f" %
            (r.fault[:46], r.c["sent"], r.c["ok"], r.c["failed"] + r.c["hangs"], r.c["clean"],
             r.retried, r.c["corrupted"], fmt_s(r.left), fmt_s(r.back), len(r.moved),
             r.longest))


def main():
    if os.geteuid() != 0:
        print("faults: skipped: network namespaces need root")
        return 0
    probe = "tfprobe%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", probe], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    if r.returncode != 0:
        print("faults: skipped: network namespaces cannot be made here: %s" %
              r.stdout.decode(errors="replace").strip())
        return 0
    subprocess.run(["ip", "netns", "del", probe])
    rig = Rig()
    failed = False
    try:
        rig.run()
    except Exception as e:
        log("rig failed: %r" % e)
        failed = True
    finally:
        rcs = rig.close()
    for h, rc in rcs.items():
        if rc not in (0, None):
            log("nshost on %s ended with status %s" % (h, rc))
            failed = True
    print()
    print(HEADER)
    for row in rig.rows:
        print(format_row(row) + ("  (contrast)" if getattr(row, "contrast", False) else "")
              + ("  FAILED" if row.problems else ""))
    print("failed: lost requests (any GET or small POST, hangs included); clean: a 502/504 "
          "for a POST whose body had reached the failed back-end")
    bad = [r for r in rig.rows if r.problems]
    failed = failed or bool(bad) or not rig.rows
    print("faults %s (seed %d)" % ("FAILED" if failed else "passed", SEED))
    if failed or KEEP:
        print("run folder kept: %s" % rig.run_dir)
    else:
        shutil.rmtree(rig.run_dir, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
