#!/usr/bin/env python3
"""The figures of bench/85-catalogue-growth.sh beside their goals:
  report.py RESULTS WORK FLOESEND"""
import glob, math, os, statistics, sys
results, work, floesend = sys.argv[1], sys.argv[2], sys.argv[3]
data = {}
burst = None
for line in open(results):
    f = line.split()
    if f[0] == "burst":
        burst = (int(f[1]), int(f[3]), float(f[4]), int(f[5]))
        continue
    scenario, size, label, secs, nbytes, code = f[0], int(f[1]), f[2], float(f[3]), int(f[4]), f[5]
    data.setdefault((scenario, label), {}).setdefault(size, []).append((secs, nbytes, code))

verdict = lambda ok: "met" if ok else "MISSED"
ms = lambda s: f"{s * 1000:.1f}" if s < 10 else f"{s:.1f} s"

def nlogn_slope(a, b):
    a, b = max(a, 2), max(b, 2)
    return 1 + math.log(math.log(b) / math.log(a)) / math.log(b / a)

requests = [("negotiate", "incremental negotiation (POST /upload)"),
            ("restore-plan", "GET /restore-plan/<client>?snapshot=latest"),
            ("snapshots", "GET /snapshots/<client>"),
            ("snapshots-limit", "GET /snapshots/<client>?limit=100"),
            ("status", "GET /status"),
            ("admin-clients", "GET /admin/clients"),
            ("admin-snapshots", "GET /admin/snapshots"),
            ("admin-snapshots-limit", "GET /admin/snapshots?limit=100"),
            ("admin-snapshots-client", "GET /admin/snapshots?client_id=<client>"),
            ("negotiate-over-quota", "negotiation over quota (rotation's upload)"),
            ("rotation-reply", "over-quota upload: its reply"),
            ("rotation-deletion", "over-quota upload: deletion after the reply"),
            ("startup-health", "start-up until /health answers"),
            ("startup-sweep", "start-up until the sweep listed every client")]
paging = {}
for p in glob.glob(os.path.join(work, "paging.*")):
    paging[os.path.basename(p)[7:]] = open(p).read().strip()

missed = []
for scenario, title in [("one", "one client, N records"), ("many", "N clients x %s records")]:
    sizes = sorted({s for (sc, _), v in data.items() if sc == scenario for s in v})
    if not sizes:
        continue
    per = os.environ.get("GROWTH_CLIENT_RECORDS", "100")
    print(f"{title.replace('%s', per)} (ms, median of the calls; slope: log-log growth between sizes)")
    print(f"  {'N':46}" + "".join(f"{s:>11}" for s in sizes) + "   slopes (n log n's)")
    for label, name in requests:
        row = data.get((scenario, label))
        if not row:
            continue
        med, cells = {}, []
        for s in sizes:
            if s not in row:
                cells.append(f"{'-':>11}")
                continue
            v = statistics.median(x[0] for x in row[s])
            codes = {x[2] for x in row[s]}
            med[s] = v
            mark = "" if codes <= {"200"} else "!"
            cells.append(f"{ms(v) + mark:>11}")
        pts = sorted(med.items())
        slopes, growth_ok = [], True
        for (a, ta), (b, tb) in zip(pts, pts[1:]):
            if ta <= 0 or tb <= 0:
                continue
            sl = math.log(tb / ta) / math.log(b / a)
            ref = nlogn_slope(a, b)
            # Below 5 ms the fixed costs of a request hide the growth.
            judged = tb >= 0.005
            ok = sl <= ref + 0.15 or not judged
            growth_ok = growth_ok and ok
            slopes.append(f"{sl:.2f}" + ("" if judged else "~") + f" ({ref:.2f})")
        print(f"  {name:46}" + "".join(cells) + "   " + ", ".join(slopes) +
              ("" if growth_ok else "  growth MISSED"))
        if not growth_ok:
            missed.append(f"growth of {name} ({scenario})")
        if scenario == "one" and not label.startswith("startup") and label != "rotation-deletion":
            for n, goal in [(10000, 0.050), (100000, 0.200)]:
                if n in med and med[n] >= goal:
                    missed.append(f"{name} at {n} records: {ms(med[n])} ms (goal < {goal * 1000:.0f} ms)")
    for label, name in [("rss-after-startup", "floekeep resident after start-up (MiB)"),
                        ("rss-peak-startup", "floekeep peak resident in start-up (MiB)"),
                        ("rss-peak", "floekeep peak resident, requests too (MiB)")]:
        row = data.get((scenario, label), {})
        print(f"  {name:46}" + "".join(f"{row[s][0][0] / 1024 if s in row else float('nan'):>11.1f}" for s in sizes))
    dele = data.get((scenario, "rotation-deleted"), {})
    if dele:
        print(f"  {'snapshots the rotation deleted':46}" + "".join(f"{int(dele[s][0][0]) if s in dele else '-':>11}" for s in sizes))
    print("  (! a reply other than 200; ~ a slope not judged, the larger time under 5 ms)")
    pages = {k: v for k, v in paging.items() if k.startswith(scenario + "-")}
    if pages:
        print(f"  ?limit=100 of /admin/snapshots: " + ", ".join(f"{k.split('-', 1)[1]}: {v}" for k, v in sorted(pages.items(), key=lambda kv: int(kv[0].split('-', 1)[1]))))

print("goals")
one = {k[1]: v for k, v in data.items() if k[0] == "one"}
many = {k[1]: v for k, v in data.items() if k[0] == "many"}
def median_of(table, label, size):
    row = table.get(label, {}).get(size)
    return statistics.median(x[0] for x in row) if row else None
for n, goal in [(10000, 0.050), (100000, 0.200)]:
    worst = max(((median_of(one, l, n), name) for l, name in requests
                 if not l.startswith("startup") and l != "rotation-deletion" and median_of(one, l, n) is not None),
                default=None)
    if worst:
        print(f"  every request under {goal * 1000:.0f} ms at {n} records of one client: slowest {ms(worst[0])} ms "
              f"({worst[1]}): {verdict(worst[0] < goal)}")
h = median_of(many, "startup-health", 10000)
if h is not None:
    print(f"  /health within 1 s of the start at 10000 clients: {h:.2f} s: {verdict(h < 1.0)}")
    if h >= 1.0:
        missed.append("start-up at 10000 clients")
for size in sorted(many.get("rss-peak", {})):
    if size * int(os.environ.get("GROWTH_CLIENT_RECORDS", "100")) >= 1000000:
        peak = many["rss-peak"][size][0][0] / 1024
        start = many["rss-peak-startup"][size][0][0] / 1024
        after = many["rss-after-startup"][size][0][0] / 1024
        print(f"  floekeep under 128 MiB at {size * int(os.environ.get('GROWTH_CLIENT_RECORDS', '100'))} records: "
              f"peak {peak:.0f} MiB (in start-up {start:.0f} MiB), after start-up {after:.0f} MiB: "
              f"{verdict(peak < 128)}")
        if peak >= 128:
            missed.append("memory at 1 M records")
if burst:
    n, ok, secs, retried = burst
    # The setting's name is in a floesend that retries.
    retries = "retries 503s" if b"RETRY_MAX_TIME" in open(floesend, "rb").read() else \
        "does not retry 503s (no RETRY_MAX_TIME)"
    print(f"  {n} clients started together, default settings: {ok} backed up in {secs:.1f} s "
          f"({retried} printed a retry; this floesend {retries}): {verdict(ok == n)}")
    if ok < n:
        missed.append("the burst")
        for l in open(os.path.join(work, "burst.errors")):
            print(f"    {l.rstrip()}")
wrong = os.path.join(work, "wrong")
if os.path.exists(wrong):
    for l in open(wrong):
        scenario, size, label, why = l.rstrip("\n").split(" ", 3)
        print(f"  WRONG ANSWER: {label} ({scenario}, {size}): {why}")
        missed.append(f"the answer of {label} ({scenario}, {size})")
if missed:
    print("missed: " + "; ".join(missed))
