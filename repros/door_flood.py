#!/usr/bin/env python3
"""Log bytes per second per door (stdout and the rotating log), one flood of
SECONDS per door from one sender, against a Release service on a root of its
own.   door_flood.py ROOT [SECONDS] [DOOR-SUBSTRING]"""
import os, re, socket, struct, sys, time, glob, threading, http.client
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, "/work/wt/attack3/repros"); sys.path.insert(0, os.path.join(HERE, "..", "repros-prev"))
from zsvc import Svc, block, settle
from zhost import Host, frame

root = sys.argv[1]; secs = float(sys.argv[2]) if len(sys.argv) > 2 else 10; only = sys.argv[3] if len(sys.argv) > 3 else ""
svc = Svc(root); tcp = svc.start(wait_save=3)
udp_port = int(re.search(r"UDP port: (\d+)", svc.text()).group(1)) if re.search(r"UDP port: (\d+)", svc.text()) else None
def wait_for(pat, t=60):
    end = time.time() + t
    while time.time() < end:
        m = re.search(pat, svc.text())
        if m: return int(m.group(1))
        time.sleep(0.2)
web = wait_for(r"CHttpServerThread: listening on port (\d+)")
met = wait_for(r"metrics on [^:]*:(\d+)")
logdir = os.path.join(root, "data/local/videoProcessor/logs")
def sizes():
    out = os.path.getsize(svc.log)
    rot = sum(os.path.getsize(f) for f in glob.glob(logdir + "/rotating*"))
    return out, rot
h = Host(tcp)

def subtitle(code, group, i):
    p = bytearray(1188); p[0] = group; p[1] = i & 0xff
    p[6:6 + 20] = b"face%016d" % i
    p[70] = 24
    txt = (b"x%d" % i) * 400; p[100:100 + 1023] = txt[:1023].ljust(1023, b"y")
    p[1156:1156 + 31] = b"n" * 31
    return frame(code, bytes(p), i & 0xffff, flags=0)
def badsum(i):
    f = bytearray(frame(0x100200, struct.pack("<BH", 0, i & 0xffff), i & 0xffff)); f[11] = 0x80 | ((f[11] + 1) & 0x7f); return bytes(f)
def badlen(i):
    f = bytearray(frame(0x100200, struct.pack("<BH", 0, 1), i & 0xffff)); f[3] = (len(f) + 1 + i % 50) & 0xff; return bytes(f)
def blockread(i):
    r = bytearray(36); r[0] = 1; r[12] = 7; r[22:24] = struct.pack("<H", 0x7000 + i % 4000); r[34] = i & 0xff
    r = r[:35]; r[3] = len(r); r[4] = 0; return bytes(r)
def rename(i):  # a screen name that changes each time (screen 0 exists)
    p = bytearray(33); p[0] = 0; n = b"N%d" % i; p[1:1 + len(n)] = n
    return frame(0x100c03, bytes(p), i & 0xffff, flags=0)

def tcp_door(make, batch=100):
    def run(end):
        n = 0; hb = 0
        while time.time() < end:
            h.send(b"".join(make(n + k) for k in range(batch))); n += batch
            h.recv_frames(0.001)
            if time.time() - hb > 1: h.heartbeat(); hb = time.time()
        return n
    return run
def udp_door(make):
    def run(end):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); n = 0
        while time.time() < end:
            for k in range(50): s.sendto(make(n + k), ("127.0.0.1", udp_port))
            n += 50; time.sleep(0.001)
        return n
    return run
def conn_storm(end):
    n = 0
    while time.time() < end:
        try: socket.create_connection(("127.0.0.1", tcp), timeout=2).close()
        except OSError: pass
        n += 1
    return n
def conn_hold(end):  # past the per-address cap: refusals
    held = []; n = 0
    while time.time() < end:
        try: held.append(socket.create_connection(("127.0.0.1", tcp), timeout=2))
        except OSError: pass
        n += 1
        if len(held) > 200: [x.close() for x in held[:100]]; del held[:100]
    [x.close() for x in held]; return n
def http_door(port, method, pathf, bodyf=None, headers=None):
    def run(end):
        n = 0
        while time.time() < end:
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                c.request(method, pathf(n), body=bodyf(n) if bodyf else None, headers=headers or {})
                c.getresponse().read(); c.close()
            except Exception: pass
            n += 1
        return n
    return run
def ws_door(end):
    n = 0
    while time.time() < end:
        try:
            s = socket.create_connection(("127.0.0.1", web), timeout=5)
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
            s.recv(4096); s.close()
        except Exception: pass
        n += 1
    return n

doors = [
    ("TCP 0x103001 subtitle text check, 1 KB content", tcp_door(lambda i: subtitle(0x103001, 0, i), 20)),
    ("TCP 0x103002 new subtitle, 1 KB content", tcp_door(lambda i: subtitle(0x103002, 0, i), 20)),
    ("TCP 0x10300c set subtitle, missing group", tcp_door(lambda i: subtitle(0x10300c, 200, i), 20)),
    ("TCP 0x10300c set subtitle, screen 0", tcp_door(lambda i: subtitle(0x10300c, 0, i), 20)),
    ("TCP wrong checksums", tcp_door(badsum)),
    ("TCP unknown codes", tcp_door(lambda i: frame((0x7000 + i % 4000) << 8 | 1, b"", i & 0xffff))),
    ("TCP registrations 0x008200", tcp_door(lambda i: frame(0x008200, bytes([i & 0xff, 0, 0, 0, 1]), i & 0xffff))),
    ("TCP heartbeats", tcp_door(lambda i: bytes([0x99, 0x99, 0, 8, 0, 0, 0, 0]))),
    ("TCP block reads of missing blocks", tcp_door(blockread)),
    ("TCP screen renames 0x100c03 (accepted)", tcp_door(rename, 20)),
    ("TCP preset loads of missing screens", tcp_door(lambda i: frame(0x100200, bytes([2 + i % 250, 1, 0]), i & 0xffff))),
    ("TCP connect/close storm", conn_storm),
    ("TCP connections past the cap", conn_hold),
    ("UDP wrong checksums", udp_door(badsum)),
    ("UDP wrong lengths", udp_door(badlen)),
    ("HTTP bad routes (long path)", http_door(web, "GET", lambda i: "/x/" + "a" * 6000 + str(i))),
    ("HTTP bad bodies", http_door(web, "POST", lambda i: "/monitor/check/device/cpu", lambda i: "{\"bad\":" + "9" * 5000 + str(i), {"Content-Type": "application/json"})),
    ("HTTP auth failures", http_door(web, "GET", lambda i: "/monitor/check/device/cpu", None, {"Authorization": "Basic " + "QUJD" * 1000, "Cookie": "session=" + "z" * 3000})),
    ("HTTP websocket connects", ws_door),
    ("metrics bad routes (long path)", http_door(met, "GET", lambda i: "/m/" + "b" * 6000 + str(i))),
]
print(f"tcp {tcp} udp {udp_port} web {web} metrics {met}")
for name, run in doors:
    if only and only not in name: continue
    try: settle(h, 1.5)
    except OSError: h = Host(tcp); settle(h, 1.5)  # silent 10 s during a door without it: closed
    o0, r0 = sizes(); t0 = time.time()
    n = run(time.time() + secs)
    try: settle(h, 1.5)
    except OSError: h = Host(tcp); settle(h, 1.5)
    o1, r1 = sizes(); dt = time.time() - t0
    print(f"{name:48s} {n:8d} sent  stdout {(o1-o0)/dt/1024:9.1f} KiB/s  rotating {(r1-r0)/dt/1024:9.1f} KiB/s", flush=True)
svc.stop()
files = sorted(glob.glob(logdir + "/rotating*"))
print("rotating files:", len(files), [os.path.getsize(f) for f in files][:5])
