#!/usr/bin/env python3
"""Hosts that end their connections the ways users and attackers do.

Starts the built `zelvo` on a fresh root (as bench/support/ServiceProcess does)
and runs the cases named on the command line, printing figures: what each
host got, how long the service kept its place, the service's RSS, threads,
descriptors and wakeups, and the heartbeats of bystanders meanwhile.

  conn_end_attack.py [--zelvo build-rel/zelvo] [--seed N] [--cores 4,5] CASE...

Cases: slowread trickle noread stopmid jobs crcreset held flood memory udp
newcomer idle kill registry. Commands drawn at random come from the command tables
(commands/device/DeviceCommands.cpp, commands/group10/OutputGroupCommands.cpp).
"""
import argparse
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
HEARTBEAT = bytes([0x99, 0x99, 0x00, 0x08, 0, 0, 0, 0])
FRAME_MAX = 16384


# --------------------------------------------------------------------------
# Frames

def frame(code, payload=b"", ask=True, serial=0):
    f = bytearray(16)
    f[0] = (code >> 8) & 0xFF
    f[1] = (code >> 16) & 0xFF
    f[2] = code & 0xFF
    f[9] = 0x04 if ask else 0
    f[12] = serial & 0xFF
    f[13] = (serial >> 8) & 0xFF
    f += payload
    f[3] = len(f) & 0xFF
    f[4] = len(f) >> 8
    f[11] = (sum(f) & 0x7F) | 0x80
    return bytes(f)


def block_read(code):
    r = bytearray([0x01, 0x00, 0x00, 0x24, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0])
    r += bytes(20)
    r[22] = code & 0xFF
    r[23] = code >> 8
    return bytes(r)


PROBE = frame(0x040205)


def qf_request(start, length, third, size):
    p = bytearray(36)
    struct.pack_into("<III", p, 24, start, length, third)
    return bytes(p[:size])


def qf_read(length, start=0):
    return frame(0x000804, qf_request(start, length, 0, 32), ask=False)


def qf_crc(length, expect=0):
    return frame(0x000803, qf_request(0, length, expect, 36), ask=False)


def qf_answer_bytes(length):
    frames = (40 + length + 1399) // 1400
    return 40 + length + 26 * frames


def qf_write_frames(size, piece=16000):
    out = []
    for at in range(0, size, piece):
        n = min(piece, size - at)
        out.append(frame(0x000802, qf_request(at, n, size, 36) + bytes([at & 0xFF]) * n, ask=False))
    return out


# Commands that would stop, reset, re-flash or re-address the device, or
# register a peer: not drawn.
UNSAFE = re.compile(r"Factory|Flash|[Uu]pgrade|Network|Serial|Password|Login|InternalCommunication|"
                    r"passTo|CurrentTime|RtcTime|RcvFile|importRcv|ReceivingCards|FpgaDebug|imageLibReply|"
                    r"Backup|restore|Import|Export|Notice")


def registry():
    """(code, name, fixed payload bytes) of every registered command with a handler."""
    rows = []
    with open(os.path.join(REPO, "commands/device/DeviceCommands.cpp")) as f:
        text = f.read()
    for code, handler, fields in re.findall(r"\{0x([0-9a-f]{6}), &(\w+)(?:, (\d+))?", text):
        rows.append((int(code, 16), handler, int(fields or 0)))
    with open(os.path.join(REPO, "commands/group10/OutputGroupCommands.cpp")) as f:
        text = f.read()
    for code, fields, rest in re.findall(r"\{0x([0-9a-f]{6}), (\d+), (?:true|false), ([^\n]*)", text):
        m = re.search(r"&group10::(\w+)", rest)
        rows.append((int(code, 16), m.group(1) if m else "?", int(fields)))
    return [r for r in rows if not UNSAFE.search(r[1])]


def random_frames(rng, rows, count):
    out = []
    for i in range(count):
        code, _, fields = rng.choice(rows)
        payload = bytes(rng.randrange(4) for _ in range(fields))
        out.append(frame(code, payload, ask=rng.random() < 0.8, serial=i))
    return out


# --------------------------------------------------------------------------
# The service

class Service:
    def __init__(self, binary, keep=False, cores="4,5"):
        self.binary = binary
        self.cores = cores
        self.root = tempfile.mkdtemp(prefix="zelvo-attconn-")
        self.keep = keep
        self.proc = None
        self.tcp = self.udp = None

    def start(self, wait=True):
        out = os.path.join(self.root, "zelvo.out")
        if os.path.exists(out):
            os.replace(out, out + ".1")
        env = dict(os.environ, ZELVO_ROOT=self.root, ZELVO_REALTIME="0", ZELVO_TCP_PORT="0",
                   ZELVO_HTTP_PORT="0", ZELVO_METRICS_PORT="0")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        asked = s.getsockname()[1]
        s.close()
        self.proc = subprocess.Popen(["taskset", "-c", self.cores, self.binary, str(asked)], env=env,
                                     stdout=open(out, "wb"), stderr=subprocess.STDOUT)
        if not wait:
            return True
        deadline = time.time() + 180
        while time.time() < deadline:
            text = self.output()
            m = re.search(r"tcp listen port: (\d+)", text)
            if m and "setDeviceParamReady ready" in text:
                self.tcp = int(m.group(1))
                u = re.search(r"host UDP port: (\d+)", text)
                self.udp = int(u.group(1)) if u else asked
                time.sleep(5)
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        print(self.output()[-4000:])
        return False

    def output(self):
        try:
            with open(os.path.join(self.root, "zelvo.out"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        self.stop()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            print("root kept:", self.root)

    # /proc figures
    def status(self, key):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return -1

    def rss_mb(self):
        return self.status("VmRSS") / 1024.0

    def threads(self):
        return self.status("Threads")

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def switches(self):
        """voluntary switches and run ticks per thread name."""
        out = {}
        for tid in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
                with open(f"/proc/{self.pid}/task/{tid}/status") as f:
                    vol = int(re.search(r"voluntary_ctxt_switches:\s+(\d+)", f.read()).group(1))
                with open(f"/proc/{self.pid}/task/{tid}/stat") as f:
                    st = f.read().rsplit(")", 1)[1].split()
                ticks = int(st[11]) + int(st[12])
            except (OSError, AttributeError):
                continue
            key = f"{name}/{tid}"
            out[key] = (vol, ticks)
        return out

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            st = f.read().rsplit(")", 1)[1].split()
        return (int(st[11]) + int(st[12])) / os.sysconf("SC_CLK_TCK")

    def cpu_until_idle(self, most=120):
        """CPU seconds until the service stays idle for a second, and when that began."""
        t0 = time.time()
        start = last = self.cpu_seconds()
        quiet_from = t0
        while time.time() - t0 < most:
            time.sleep(0.2)
            now = self.cpu_seconds()
            if now - last > 0.01:
                quiet_from = time.time()
            last = now
            if time.time() - quiet_from >= 1.0:
                break
        return last - start, quiet_from - t0

    def figures(self):
        return f"RSS {self.rss_mb():6.1f} MB  threads {self.threads():3d}  fds {self.fds():4d}"

    def log_count(self, text):
        return self.output().count(text)


def wakeups(svc, seconds):
    a = svc.switches()
    time.sleep(seconds)
    b = svc.switches()
    per = {}
    total_w = total_t = 0
    for k, (v, t) in b.items():
        v0, t0 = a.get(k, (0, 0))
        dv, dt = v - v0, t - t0
        total_w += dv
        total_t += dt
        name = k.split("/")[0]
        per[name] = per.get(name, 0) + dv
    top = sorted(per.items(), key=lambda x: -x[1])[:6]
    return total_w / seconds, total_t / seconds, top


def print_wakeups(label, svc, seconds):
    w, t, top = wakeups(svc, seconds)
    tops = ", ".join(f"{n} {c / seconds:.1f}" for n, c in top)
    print(f"  {label:38s} wakeups {w:7.1f}/s  cpu {t:5.1f} ticks/s  [{tops}]")
    return w


# --------------------------------------------------------------------------
# Hosts

def connect(port, source="127.0.0.1", timeout=30):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def recv_all(s, count, timeout=30):
    s.settimeout(timeout)
    got = bytearray()
    end = "count"
    while len(got) < count:
        try:
            b = s.recv(min(1 << 20, count - len(got)))
        except socket.timeout:
            end = "timeout"
            break
        except ConnectionResetError:
            end = "RST"
            break
        if not b:
            end = "FIN"
            break
        got += b
    return bytes(got), end


def read_to_end(s, timeout=30, rate=None):
    """Reads until the peer ends; (bytes, how it ended). `rate`: bytes a second."""
    s.settimeout(timeout)
    total = 0
    t0 = time.time()
    while True:
        try:
            want = 65536 if rate is None else max(1, min(65536, int(rate * 0.05)))
            b = s.recv(want)
        except socket.timeout:
            return total, "timeout"
        except ConnectionResetError:
            return total, "RST"
        if not b:
            return total, "FIN"
        total += len(b)
        if rate:
            ahead = total / rate - (time.time() - t0)
            if ahead > 0:
                time.sleep(ahead)


def heartbeat_ms(s):
    t0 = time.time()
    s.sendall(HEARTBEAT)
    b, _ = recv_all(s, 8, 10)
    return (time.time() - t0) * 1000 if b == bytes(HEARTBEAT[:4]) + bytes(4) else -1


class Bystanders:
    """A TCP and a UDP host that heartbeat and probe every 0.5 s meanwhile."""

    def __init__(self, svc):
        self.svc = svc
        self.stop_flag = False
        self.worst = {"tcp-beat": 0.0, "udp-beat": 0.0, "udp-probe": 0.0, "tcp-probe": 0.0}
        self.lost = {k: 0 for k in self.worst}
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def note(self, key, ms):
        if ms < 0:
            self.lost[key] += 1
        else:
            self.worst[key] = max(self.worst[key], ms)

    def run(self):
        t = connect(self.svc.tcp, "127.0.0.1")
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.connect(("127.0.0.1", self.svc.udp))
        u.settimeout(5)
        while not self.stop_flag:
            try:
                self.note("tcp-beat", heartbeat_ms(t))
            except OSError:
                self.note("tcp-beat", -1)
                t = connect(self.svc.tcp, "127.0.0.1")
            t0 = time.time()
            try:
                t.sendall(PROBE)
                b = t.recv(4096)
                self.note("tcp-probe", (time.time() - t0) * 1000 if b else -1)
            except OSError:
                self.note("tcp-probe", -1)
            for key, data in (("udp-beat", HEARTBEAT), ("udp-probe", PROBE)):
                t0 = time.time()
                try:
                    u.send(data)
                    u.recv(65536)
                    self.note(key, (time.time() - t0) * 1000)
                except OSError:
                    self.note(key, -1)
            time.sleep(0.5)
        t.close()

    def finish(self):
        self.stop_flag = True
        self.thread.join()
        return "  bystanders: " + ", ".join(
            f"{k} max {v:.0f} ms" + (f" LOST {self.lost[k]}" if self.lost[k] else "") for k, v in self.worst.items())


def write_quick_file(svc, size):
    s = connect(svc.tcp)
    for f in qf_write_frames(size):
        s.sendall(f)
    s.sendall(qf_read(100, size - 100))
    got, end = recv_all(s, qf_answer_bytes(100), 120)
    s.close()
    return len(got) == qf_answer_bytes(100)


def linger_rst(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def ended_conns(svc):
    """Connections whose host ended its stream that the service still holds."""
    out = subprocess.run(["ss", "-tnH", "state", "close-wait", f"( sport = :{svc.tcp} )"],
                         capture_output=True, text=True).stdout
    return len([l for l in out.splitlines() if l.strip()])


def service_conns(svc):
    """Established TCP connections the service holds on its host port."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{svc.tcp} )"],
                         capture_output=True, text=True).stdout
    return len([l for l in out.splitlines() if l.strip()])


# --------------------------------------------------------------------------
# Cases

def case_slowread(svc, args):
    """Half-closed hosts read a whole-file answer at a slow rate: do they get it all?"""
    size = 4 * 1024 * 1024
    if not write_quick_file(svc, size):
        print("  the quick file was not written")
        return
    want = qf_answer_bytes(size)
    for rate in (2_000_000, 400_000, 150_000):
        s = connect(svc.tcp)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        s.sendall(qf_read(size))
        s.shutdown(socket.SHUT_WR)
        t0 = time.time()
        got, end = read_to_end(s, 60, rate)
        print(f"  rate {rate / 1e3:6.0f} kB/s: got {got}/{want} bytes in {time.time() - t0:5.1f} s, end {end}")
        s.close()
    print("  timeouts logged:", svc.log_count("heartbeat package callBack time_out"),
          " ended-closed logged:", svc.log_count("its frames or answers still wait: closed"))


def case_trickle(svc, args):
    """Half-closed hosts with 1 MB of answers each read a little just under every 3 s bound."""
    size = 1 << 20
    write_quick_file(svc, size)
    want = qf_answer_bytes(size)
    for chunk, every in ((1, 2.8), (65536, 2.8), (65536, 9.0)):
        s = connect(svc.tcp)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(qf_read(size))
        s.shutdown(socket.SHUT_WR)
        t0 = time.time()
        got, end = 0, "bound"
        while time.time() - t0 < 40:
            time.sleep(every)
            b, how = recv_all(s, chunk, 1)
            got += len(b)
            if how in ("RST", "FIN"):
                end = how
                break
        rest, how = read_to_end(s, 5)
        print(f"  {chunk:6d} bytes every {every:3.1f} s: read {got} in {time.time() - t0:5.1f} s, "
              f"then {rest} more, end {end}/{how} (whole answer {want})")
        s.close()


def case_noread(svc, args):
    """Half-closed hosts that read nothing, answers past what the sockets hold: closed after the bound."""
    size = 32 * 1024 * 1024
    write_quick_file(svc, size)
    base = svc.figures()
    socks = []
    t0 = time.time()
    for i in range(120):
        s = connect(svc.tcp, f"127.0.{1 + i // 60}.{1 + i % 60}")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall((qf_read(size) if i < 16 else b"") + big_block_read() * 2500)
        s.shutdown(socket.SHUT_WR)
        socks.append(s)
    peak_rss = 0
    while time.time() - t0 < 30 and ended_conns(svc) > 0:
        peak_rss = max(peak_rss, svc.rss_mb())
        time.sleep(0.2)
    print(f"  120 non-readers: service held them {time.time() - t0:5.1f} s (left {ended_conns(svc)}), "
          f"peak RSS {peak_rss:.1f} MB")
    ends = {}
    for s in socks:
        _, how = read_to_end(s, 5)
        ends[how] = ends.get(how, 0) + 1
        s.close()
    print("  their ends:", ends)
    time.sleep(2)
    print("  before:", base)
    print("  after: ", svc.figures())


def case_stopmid(svc, args):
    """Hosts read half an answer, then stop; others reset mid-answer."""
    size = 8 * 1024 * 1024
    write_quick_file(svc, size)
    base = svc.figures()
    by = Bystanders(svc)
    socks = []
    for i in range(60):
        s = connect(svc.tcp, f"127.0.3.{1 + i}")
        s.sendall(qf_read(size))
        s.shutdown(socket.SHUT_WR)
        recv_all(s, qf_answer_bytes(size) // 2, 30)
        socks.append(s)
    t0 = time.time()
    while time.time() - t0 < 30 and ended_conns(svc) > 0:
        time.sleep(0.2)
    print(f"  60 hosts stopped mid-answer: held {time.time() - t0:5.1f} s, {ended_conns(svc)} left")
    for s in socks:
        s.close()
    for i in range(60):
        s = connect(svc.tcp, f"127.0.4.{1 + i}")
        s.sendall(qf_read(size))
        recv_all(s, 100000 + i * 1000, 30)
        linger_rst(s)
    time.sleep(3)
    print(by.finish())
    print("  before:", base)
    print("  after: ", svc.figures())


def case_jobs(svc, args):
    """Half-closed hosts whose commands run as worker jobs (CRC checks of a big file)."""
    size = 32 * 1024 * 1024
    write_quick_file(svc, size)
    results = []

    def host(i):
        s = connect(svc.tcp, f"127.0.5.{1 + i}")
        burst = b"".join(qf_crc(size, i * 100 + k) for k in range(4))
        s.sendall(burst + qf_read(1000))
        s.shutdown(socket.SHUT_WR)
        t0 = time.time()
        got, how = read_to_end(s, 120)
        results.append((got, how, time.time() - t0))
        s.close()

    ts = [threading.Thread(target=host, args=(i,)) for i in range(20)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    lens = sorted(r[0] for r in results)
    hows = {}
    for r in results:
        hows[r[1]] = hows.get(r[1], 0) + 1
    print(f"  20 hosts x 4 CRC checks of 32 MiB + a read: bytes min {lens[0]} max {lens[-1]}, "
          f"ends {hows}, slowest {max(r[2] for r in results):.1f} s (read answer {qf_answer_bytes(1000)})")


def case_crcreset(svc, args):
    """A host's 2000 quick-file CRC checks of varied ranges (104 KB), then a reset: service CPU after it."""
    size = 32 * 1024 * 1024
    write_quick_file(svc, size)
    rng = random.Random(args.seed)
    checks = []
    for k in range(2000):
        start = rng.randrange(0, size // 2)
        length = rng.randrange(size // 4, size // 2)
        checks.append(frame(0x000803, qf_request(start, length, k, 36), ask=False))
    burst = b"".join(checks)
    by = Bystanders(svc)
    for how in ("reset", "close"):
        s = connect(svc.tcp, "127.0.5.1")
        before = svc.cpu_seconds()
        s.sendall(burst)
        if how == "reset":
            linger_rst(s)
        else:
            s.close()
        after, idle = svc.cpu_until_idle()
        print(f"  {len(burst) // 1024} KB of CRC checks, then {how}: service CPU {svc.cpu_seconds() - before:.2f} s "
              f"from the send, {after:.2f} s after the {how} (idle {idle:.1f} s after it)")
    print(by.finish())


def make_screen(i):
    p = bytearray(84)
    p[0] = 1
    name = b"Att%03d" % i
    p[4:4 + len(name)] = name
    p[72:74] = struct.pack("<H", 1920)
    p[76:78] = struct.pack("<H", 1080)
    p[82] = p[83] = 1
    return frame(0x100c01, bytes(p), serial=i)


def frames_of(data):
    """The frames in a host's bytes: (first byte, serial) each."""
    out, at = [], 0
    while at + 5 <= len(data):
        n = 8 if data[at] == 0x99 else data[at + 3] | data[at + 4] << 8
        if n < 8 or at + n > len(data):
            break
        out.append((data[at], data[at + 12] | data[at + 13] << 8 if n >= 16 else -1))
        at += n
    return out


def case_held(svc, args):
    """Half-closed hosts whose deletes wait behind the FPGA backlog: all answered, then FIN."""
    s = connect(svc.tcp)
    for i in range(200):
        s.sendall(make_screen(i))
        while True:
            head, how = recv_all(s, 5, 300)
            if len(head) < 5:
                print("  screens not made:", how)
                return
            rest, _ = recv_all(s, (head[3] | head[4] << 8) - 5, 60)
            if head[0] == 0xEF:
                break
    s.close()
    print(f"  200 screens made; {svc.figures()}")
    by = Bystanders(svc)
    results = []

    def host(i):
        h = connect(svc.tcp, f"127.0.6.{1 + i}")
        h.sendall(b"".join(frame(0x100c02, bytes([1 + i * 5 + k]), serial=100 + k) for k in range(5)) + PROBE)
        h.shutdown(socket.SHUT_WR)
        t0 = time.time()
        got, how = recv_all(h, 1 << 20, 300)
        results.append((len([f for f in frames_of(got) if f[0] == 0xEF]), how, time.time() - t0))
        h.close()

    ts = [threading.Thread(target=host, args=(i,)) for i in range(30)]
    [t.start() for t in ts]
    time.sleep(1)
    # Newcomers from the held hosts' addresses meanwhile.
    fresh = 0
    for i in range(10):
        n = connect(svc.tcp, f"127.0.6.{1 + i}")
        n.sendall(PROBE)
        fresh += len(recv_all(n, 36, 30)[0]) == 36
        n.close()
    [t.join() for t in ts]
    print(by.finish())
    counts = {}
    for r in results:
        counts[(r[0], r[1])] = counts.get((r[0], r[1]), 0) + 1
    print(f"  30 hosts x 5 deletes + probe, half-closed: (answers, end): {counts}, "
          f"slowest {max(r[2] for r in results):.1f} s; newcomers answered {fresh}/10")
    print("  log: held-closed", svc.log_count("still wait: closed"), " turned away", svc.log_count("turned away"))


def case_flood(svc, args):
    """150 hosts across 127.0.x.y send registry-drawn commands, half-close, read or not."""
    rng = random.Random(args.seed)
    rows = registry()
    base = svc.figures()
    by = Bystanders(svc)
    results = {}
    lock = threading.Lock()

    def host(i):
        src = f"127.0.{10 + i // 50}.{1 + i % 50}"
        style = i % 5
        try:
            s = connect(svc.tcp, src)
            local = random.Random(args.seed * 1000 + i)
            s.sendall(b"".join(random_frames(local, rows, 200)) + PROBE)
            s.shutdown(socket.SHUT_WR)
            if style == 0:
                got, how = read_to_end(s, 60)
            elif style == 1:
                got, how = read_to_end(s, 60, 20000)
            elif style == 2:
                time.sleep(8)
                got, how = read_to_end(s, 5)
            elif style == 3:
                got, how = recv_all(s, 500, 10)[0].__len__(), "stop"
                time.sleep(6)
            else:
                got, how = 0, "rst"
                time.sleep(local.random())
                linger_rst(s)
                s = None
            if s:
                s.close()
        except OSError as e:
            how = type(e).__name__
        with lock:
            results.setdefault((style, how), 0)
            results[(style, how)] += 1

    peak = [0.0]
    stop = [False]

    def watch():
        while not stop[0]:
            peak[0] = max(peak[0], svc.rss_mb())
            time.sleep(0.1)

    w = threading.Thread(target=watch)
    w.start()
    ts = [threading.Thread(target=host, args=(i,)) for i in range(150)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    stop[0] = True
    w.join()
    print(by.finish())
    print("  (style, end): count:", dict(sorted(results.items())))
    print(f"  peak RSS {peak[0]:.1f} MB")
    time.sleep(5)
    print("  before:", base)
    print("  after: ", svc.figures())
    print("  service alive:", svc.proc.poll() is None)


def big_block_read():
    """A block read of 0x8e (1.3 KB answered to 36 bytes asked) with the long-answer flag."""
    r = bytearray(block_read(0x8E))
    r[9] = 0x40
    r[11] = 0
    r[11] = (sum(r) & 0x7F) | 0x80
    return bytes(r)


def case_memory(svc, args):
    """--hosts half-closed hosts (62 an address) each leave --reads x 1.3 KB of answers unread."""
    base = svc.figures()
    by = Bystanders(svc)
    burst = big_block_read() * args.reads
    socks = []
    t0 = time.time()
    for i in range(args.hosts):
        s = connect(svc.tcp, f"127.0.{80 + i // 62}.1")
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(burst)
        s.shutdown(socket.SHUT_WR)
        socks.append(s)
    peak = 0.0
    left = -1
    while time.time() - t0 < 60:
        peak = max(peak, svc.rss_mb())
        left = ended_conns(svc)
        if left == 0:
            break
        time.sleep(0.2)
    print(f"  all sent in {time.time() - t0:.1f} s; ended ones held until {time.time() - t0:.1f} s "
          f"({left} left); peak RSS {peak:.1f} MB")
    print(by.finish())
    for s in socks:
        s.close()
    for wait in (5, 25):
        time.sleep(wait)
        print(f"  after +{wait:2d} s:", svc.figures())
    print("  before:    ", base)
    print("  log: over-limit", svc.log_count("beyond the limit"), " unread-closed",
          svc.log_count("still wait: closed"))


def case_udp(svc, args):
    """UDP hosts heartbeat and probe while 100 TCP hosts flood block reads half-closed."""
    by = Bystanders(svc)
    stop = [False]

    def flooder(i):
        while not stop[0]:
            try:
                s = connect(svc.tcp, f"127.0.20.{1 + i}")
                s.sendall(b"".join(block_read(0x60) for _ in range(300)))
                s.shutdown(socket.SHUT_WR)
                read_to_end(s, 10)
                s.close()
            except OSError:
                time.sleep(0.1)

    ts = [threading.Thread(target=flooder, args=(i,), daemon=True) for i in range(100)]
    [t.start() for t in ts]
    time.sleep(20)
    stop[0] = True
    [t.join() for t in ts]
    print(by.finish())


def case_newcomer(svc, args):
    """Slots full of ended hosts that do not read; newcomers must find a place."""
    size = 1 << 20
    write_quick_file(svc, size)
    held = []
    for i in range(128):
        try:
            s = connect(svc.tcp, "127.0.30.1")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(qf_read(size))
            s.shutdown(socket.SHUT_WR)
            held.append(s)
        except OSError:
            break
    time.sleep(0.5)
    print(f"  one address: {len(held)} ended non-readers, service holds {service_conns(svc)}")
    t0 = time.time()
    ok = 0
    for i in range(10):
        s = connect(svc.tcp, "127.0.30.1")
        try:
            s.sendall(PROBE)
            b, how = recv_all(s, 36, 10)
            ok += len(b) == 36
        except OSError:
            pass
        s.close()
    print(f"  10 newcomers from that address answered: {ok} in {time.time() - t0:.1f} s")
    # Live (not ended) hosts fill the address's 64; the next is turned away.
    live = []
    for i in range(70):
        s = connect(svc.tcp, "127.0.31.1")
        try:
            s.sendall(HEARTBEAT)
            b, how = recv_all(s, 8, 3)
            live.append(len(b) == 8)
        except OSError:
            live.append(False)
        held.append(s)
    print(f"  70 live hosts from one address: answered {sum(live)} (cap 64)")
    for s in held:
        s.close()


def case_idle(svc, args):
    """Wakeups while a half-closed host waits for one thing or another, then after all left."""
    print_wakeups("quiet, nothing connected", svc, 10)
    size = 32 * 1024 * 1024
    write_quick_file(svc, size)
    time.sleep(5)
    print_wakeups("quiet after the file write", svc, 10)
    # An open, idle host that heartbeats every 5 s.
    s = connect(svc.tcp)
    stop = [False]

    def beat():
        while not stop[0]:
            heartbeat_ms(s)
            time.sleep(5)

    b = threading.Thread(target=beat)
    b.start()
    print_wakeups("an idle host beating every 5 s", svc, 10)
    stop[0] = True
    b.join()
    s.close()
    # A slow reader of a long answer, half-closed.
    r = connect(svc.tcp)
    r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    r.sendall(qf_read(size))
    r.shutdown(socket.SHUT_WR)
    stop = [False]
    got = [0, ""]

    def slow():
        got[0], got[1] = read_to_end(r, 30, 100_000)

    t = threading.Thread(target=slow)
    t.start()
    time.sleep(2)
    print_wakeups("half-closed slow reader (100 kB/s)", svc, 10)
    r.shutdown(socket.SHUT_RD)
    t.join()
    linger_rst(r)
    # A job running for a host that half-closed: CRC checks of 32 MiB, many.
    j = connect(svc.tcp)
    j.sendall(b"".join(qf_crc(size, k) for k in range(40)))
    j.shutdown(socket.SHUT_WR)
    time.sleep(1)
    print_wakeups("half-closed host, its jobs running", svc, 5)
    read_to_end(j, 60)
    j.close()
    time.sleep(5)
    print_wakeups("after all hosts left", svc, 20)
    print(" ", svc.figures())


def case_kill(svc, args):
    """SIGKILL mid-burst of 100 hosts, then a start on the same root."""
    rows = registry()
    rng = random.Random(args.seed)
    socks = []
    for i in range(100):
        s = connect(svc.tcp, f"127.0.40.{1 + i}")
        s.sendall(b"".join(random_frames(rng, rows, 100)))
        if i % 2:
            s.shutdown(socket.SHUT_WR)
        socks.append(s)
    svc.kill()
    for s in socks:
        s.close()
    t0 = time.time()
    ok = svc.start()
    print(f"  started again: {ok} in {time.time() - t0:.1f} s (ready and 5 s)")
    if ok:
        s = connect(svc.tcp)
        print(f"  heartbeat {heartbeat_ms(s):.1f} ms; probe answered:", end=" ")
        s.sendall(PROBE)
        print(len(s.recv(4096)) > 0)
        s.close()
        print(" ", svc.figures())


def case_registry(svc, args):
    """Every drawn command on connections that half-close at once: every one ends with FIN."""
    rows = registry()
    rng = random.Random(args.seed)
    ends = {}
    for round_ in range(args.rounds):
        s = connect(svc.tcp, f"127.0.50.{1 + round_ % 200}")
        frames = random_frames(rng, rows, 50) + [PROBE]
        s.sendall(b"".join(frames))
        s.shutdown(socket.SHUT_WR)
        got, how = read_to_end(s, 30)
        ends[how] = ends.get(how, 0) + 1
        s.close()
    print(f"  {args.rounds} rounds of 50 drawn commands + probe, half-closed: ends {ends}")
    print(" ", svc.figures(), " alive:", svc.proc.poll() is None)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zelvo", default=os.path.join(REPO, "build-rel/zelvo"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--cores", default="4,5", help="the cores the service runs on (taskset)")
    ap.add_argument("--hosts", type=int, default=248)
    ap.add_argument("--reads", type=int, default=1400)
    ap.add_argument("cases", nargs="+", choices=sorted(CASES))
    args = ap.parse_args()
    for name in args.cases:
        svc = Service(args.zelvo, args.keep, args.cores)
        if not svc.start():
            print(name, ": the service did not start")
            sys.exit(1)
        print(f"{name}: {CASES[name].__doc__}")
        print("  at start:", svc.figures())
        try:
            CASES[name](svc, args)
        finally:
            if svc.proc.poll() is not None:
                print("  SERVICE ENDED, code", svc.proc.returncode)
            svc.close()


if __name__ == "__main__":
    main()
