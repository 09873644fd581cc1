#!/usr/bin/env python3
"""Checks one reply of bench/85-catalogue-growth.sh, so that a fast wrong
answer never passes as a figure:

  check.py LABEL REPLY_FILE RECORDS CLIENTS TIP_GUID

RECORDS is the records of the asked client, CLIENTS the clients. Prints
nothing when the reply is right, else what is wrong."""
import json
import sys

label, path, records, clients, tip = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
CHAIN = 31


def listed(v):
    if isinstance(v, list):
        return v
    return v.get("snapshots") or []


def problem():
    try:
        v = json.load(open(path))
    except (OSError, ValueError) as e:
        return f"not JSON ({e})"
    if label in ("negotiate",):
        if not v.get("success"):
            return f"refused: {v.get('message')}"
        if v.get("full_required") and records % CHAIN != 0:
            return f"asked for a full mid-chain: {v.get('full_required_reason')}"
    elif label == "restore-plan":
        want = (records - 1) % CHAIN + 1
        streams = v.get("streams") or []
        if len(streams) != want or v.get("target_guid") != tip:
            return f"{len(streams)} streams to {v.get('target_guid')}, want {want} to {tip}"
    elif label in ("snapshots", "admin-snapshots-client"):
        if len(listed(v)) != records:
            return f"{len(listed(v))} snapshots, want {records}"
    elif label in ("snapshots-limit", "admin-snapshots-limit"):
        n, total = len(listed(v)), records if label == "snapshots-limit" else records * clients
        # Whole (a server that does not page) or one page of at most 100.
        if n != total and n > 100:
            return f"{n} snapshots, want {total} or a page of at most 100"
    elif label == "admin-snapshots":
        if len(listed(v)) != records * clients:
            return f"{len(listed(v))} snapshots, want {records * clients}"
    elif label == "status":
        if v.get("total_snapshots") != records:
            return f"total_snapshots {v.get('total_snapshots')}, want {records}"
    elif label == "admin-clients":
        rows = v if isinstance(v, list) else v.get("clients") or []
        if len(rows) != clients:
            return f"{len(rows)} clients, want {clients}"
        counts = {r.get("snapshot_count") for r in rows}
        if counts != {records}:
            return f"snapshot counts {sorted(counts)[:3]}, want {records}"
    return None


p = problem()
if p:
    print(p)
