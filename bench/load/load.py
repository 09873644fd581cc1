#!/usr/bin/env python3
"""The server under load: concurrent uploads beside many idle connections and
connections that send nearly 1 MiB of header and stop, all at once. Prints
failures, whether the server is still running, records lost, the server's
peak memory and the latency of /health before and during the load."""
import http.client
import json
import os
import socket
import sys
import threading
import time

port = int(os.environ["LOAD_PORT"])
pid = int(os.environ["LOAD_PID"])
stream_path = os.environ["LOAD_STREAM"]
uploads = int(os.environ.get("LOAD_BENCH_UPLOADS", "64"))
idle = int(os.environ.get("LOAD_BENCH_IDLE", "2000"))
heavy = int(os.environ.get("LOAD_BENCH_HEADERS", "100"))
api_key = os.environ["LOAD_API_KEY"]
cookie = os.environ["LOAD_COOKIE"]

with open(stream_path, "rb") as f:
    stream = f.read()


def status_kib(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def health_once():
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", "/health")
        r = c.getresponse()
        r.read()
        ok = r.status == 200
    except OSError:
        ok = False
    finally:
        c.close()
    return time.monotonic() - t0, ok


def p99(samples):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * 0.99))] if s else float("nan")


baseline = [health_once()[0] for _ in range(200)]

# ---- the idle and header-heavy connections
held = []
for _ in range(idle):
    held.append(socket.create_connection(("127.0.0.1", port)))
header = b"GET /health HTTP/1.1\r\nHost: x\r\n"
i = 0
while len(header) < (1 << 20) - 8192:
    header += b"X-F%d: %s\r\n" % (i, b"v" * 200)
    i += 1
for _ in range(heavy):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(header)  # never ends its header
    held.append(s)

# ---- /health during the load
during, health_failed = [], [0]
stop = threading.Event()


def prober():
    while not stop.is_set():
        dt, ok = health_once()
        during.append(dt)
        if not ok:
            health_failed[0] += 1
        time.sleep(0.01)


# ---- the uploads
results = [None] * uploads


def upload(n):
    client = f"c{n}"
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        body = json.dumps({"client_id": client, "api_key": api_key, "dataset_name": "bench",
                           "compressed": False, "estimated_size": len(stream)})
        c.request("POST", "/upload", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        neg = json.loads(r.read())
        if r.status != 200:
            results[n] = f"negotiation {r.status} {neg.get('message')}"
            return
        c.request("POST", f"/upload-stream/{client}", stream,
                  {"X-API-Key": api_key, "X-Storage-Key": neg["storage_key"], "X-Dataset-Name": "bench",
                   "X-Compressed": "false", "X-Incremental": "false"})
        r = c.getresponse()
        reply = r.read()
        results[n] = "ok" if r.status == 200 else f"stream {r.status} {reply[:100]!r}"
        c.close()
    except OSError as e:
        results[n] = f"error {e}"


p = threading.Thread(target=prober)
p.start()
t0 = time.monotonic()
threads = [threading.Thread(target=upload, args=(n,)) for n in range(uploads)]
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.monotonic() - t0
stop.set()
p.join()
alive = os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/status").read().find("State:\tZ") < 0
peak = status_kib("VmHWM")
for s in held:
    s.close()

# ---- records: every upload answered 200 must be recorded
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
c.request("GET", "/admin/snapshots", headers={"Cookie": cookie})
r = c.getresponse()
snaps = json.loads(r.read())
recorded = len(snaps) if isinstance(snaps, list) else len(snaps.get("snapshots", []) or [])
succeeded = sum(1 for x in results if x == "ok")
failures = [x for x in results if x != "ok"]

print(f"  uploads:            {uploads} x {len(stream) / 1048576:.1f} MiB in {elapsed:.1f} s, "
      f"{len(failures)} failed")
for f in failures[:5]:
    print(f"    {f}")
print(f"  held connections:   {idle} idle + {heavy} with ~1 MiB of unfinished header")
print(f"  server running:     {'yes' if alive else 'NO (crashed)'}")
print(f"  records lost:       {max(0, succeeded - recorded)} ({recorded} recorded for {succeeded} stored)")
print(f"  server peak memory: {peak / 1024:.0f} MiB (VmHWM)")
print(f"  /health p99:        {p99(during) * 1000:.1f} ms during the load ({len(during)} calls, "
      f"{health_failed[0]} failed); {p99(baseline) * 1000:.1f} ms idle")
sys.exit(0 if alive and not failures and succeeded <= recorded and health_failed[0] == 0 else 1)
