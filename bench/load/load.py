#!/usr/bin/env python3
"""The server under load: concurrent uploads beside many idle connections and
connections that send nearly 1 MiB of header and stop, all at once. Each
upload is what floesend sends: the negotiation, then the LZ4 body posted
chunked. Prints failures, whether the server is still running, records lost,
the server's peak memory and the latency of /health and of /status of a
client with records, before and during the load."""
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
probes = int(os.environ.get("LOAD_BENCH_PROBES", "1000"))
probers = int(os.environ.get("LOAD_BENCH_PROBERS", "8"))
api_key = os.environ["LOAD_API_KEY"]
cookie = os.environ["LOAD_COOKIE"]
status_client = os.environ["LOAD_STATUS_CLIENT"]

with open(stream_path, "rb") as f:
    stream = f.read()
# curl sends floesend's body in pieces of its upload buffer.
CHUNK = 1 << 20


def status_kib(field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def call_once(path, headers=None):
    t0 = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        r.read()
        ok = r.status == 200
    except OSError:
        ok = False
    finally:
        c.close()
    return time.monotonic() - t0, ok


PROBES = {
    "health": ("/health", None),
    "status": (f"/status?client_id={status_client}", {"X-API-Key": api_key}),
}


def pct(samples, p):
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * p))] if s else float("nan")


baseline = {name: [call_once(path, h)[0] for _ in range(300)] for name, (path, h) in PROBES.items()}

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

# ---- the probes during the load
during = {name: [] for name in PROBES}
failed = {name: 0 for name in PROBES}
lock = threading.Lock()
stop = threading.Event()


def prober(name):
    path, h = PROBES[name]
    while not stop.is_set():
        dt, ok = call_once(path, h)
        with lock:
            during[name].append(dt)
            if not ok:
                failed[name] += 1


# ---- the uploads
results = [None] * uploads
stored = [0] * uploads
attempts = [0] * uploads
rounds = int(os.environ.get("LOAD_BENCH_ROUNDS", "4"))


def pieces():
    view = memoryview(stream)
    for off in range(0, len(view), CHUNK):
        yield view[off:off + CHUNK]


def enough_probes():
    with lock:
        return all(len(v) >= probes for v in during.values())


def uploader(n):
    # The load lasts until each probe has its calls: every upload slot streams
    # again while they have too few (at most LOAD_BENCH_ROUNDS times).
    for _ in range(rounds):
        upload(n)
        if results[n] != "ok" or enough_probes():
            return


def upload(n):
    client = f"c{n}"
    attempts[n] += 1
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        body = json.dumps({"client_id": client, "api_key": api_key, "dataset_name": "bench",
                           "compressed": True, "codec": "lz4", "incremental": False,
                           "timestamp": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                           "estimated_size": len(stream)})
        c.request("POST", "/upload", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        neg = json.loads(r.read())
        if r.status != 200:
            results[n] = f"negotiation {r.status} {neg.get('message')}"
            return
        c.request("POST", f"/upload-stream/{client}", pieces(),
                  {"X-API-Key": api_key, "X-Storage-Key": neg["storage_key"], "X-Dataset-Name": "bench",
                   "X-Compressed": "true", "X-Compression": "lz4", "X-Incremental": "false"},
                  encode_chunked=True)
        r = c.getresponse()
        reply = r.read()
        if r.status == 200:
            results[n] = "ok"
            stored[n] += 1
        else:
            results[n] = f"stream {r.status} {reply[:100]!r}"
        c.close()
    except OSError as e:
        results[n] = f"error {e}"


probe_threads = [threading.Thread(target=prober, args=(name,)) for name in PROBES for _ in range(probers)]
for p in probe_threads:
    p.start()
t0 = time.monotonic()
threads = [threading.Thread(target=uploader, args=(n,)) for n in range(uploads)]
for t in threads:
    t.start()
for t in threads:
    t.join()
elapsed = time.monotonic() - t0
stop.set()
for p in probe_threads:
    p.join()
alive = os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/status").read().find("State:\tZ") < 0
peak = status_kib("VmHWM")
for s in held:
    s.close()

# ---- records: every upload answered 200 must be recorded
c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
recorded = 0
for n in range(uploads):
    c.request("GET", f"/admin/snapshots?client_id=c{n}", headers={"Cookie": cookie})
    r = c.getresponse()
    snaps = json.loads(r.read())
    recorded += len(snaps) if isinstance(snaps, list) else len(snaps.get("snapshots", []) or [])
succeeded = sum(stored)
failures = [x for x in results if x != "ok"]

print(f"  uploads:            {uploads} at once x {len(stream) / 1048576:.1f} MiB (floesend's LZ4 body, chunked), "
      f"{sum(attempts)} in {elapsed:.1f} s, {len(failures)} failed")
for f in failures[:5]:
    print(f"    {f}")
print(f"  held connections:   {idle} idle + {heavy} with ~1 MiB of unfinished header")
print(f"  server running:     {'yes' if alive else 'NO (crashed)'}")
print(f"  records lost:       {max(0, succeeded - recorded)} ({recorded} recorded for {succeeded} stored)")
print(f"  server peak memory: {peak / 1024:.0f} MiB (VmHWM)")
for name, (path, _) in PROBES.items():
    n = len(during[name])
    few = "" if n >= probes else f"; too few calls for a p99 (want {probes})"
    p99 = pct(during[name], 0.99) * 1000
    # The goal of /status during backups (bench/30-floesend).
    goal = f" (goal < 50 ms: {'met' if p99 < 50 else 'MISSED'})" if name == "status" else ""
    print(f"  {path.split('?')[0] + ' p99:':20}{p99:.1f} ms during the load{goal} "
          f"(p50 {pct(during[name], 0.5) * 1000:.1f} ms, {n} calls, {failed[name]} failed{few}); "
          f"{pct(baseline[name], 0.99) * 1000:.1f} ms idle")
print(f"  (/status of a client with {os.environ.get('LOAD_BENCH_STATUS_RECORDS', '1000')} records)")
probe_failed = sum(failed.values())
sys.exit(0 if alive and not failures and succeeded <= recorded and probe_failed == 0 else 1)
