#!/usr/bin/env python3
"""Fills a floekeep catalogue (an SQLite file floekeep itself created, so the
schema is its own) with clients and their snapshot records, as hourly backups
leave them: one record an hour, chains of a full and CHAIN-1 incrementals
linked by guids (toguid/fromguid as decimal text, fromguid "0" on a full),
the same key, name and time forms an upload records, plausible sizes.

  catalogue.py DB --clients C --records N [--prefix c] [--dataset tank/data]
               [--storage-type s3] [--key-hash HEX] [--chain 31]
               [--tip-guid G --tip-name DATASET@SNAP] [--seed S]

The newest record of the last client can be given the guid and name of a real
snapshot (--tip-guid, --tip-name), so that an incremental sent from it finds
its base. Prints one JSON line: the last client's id, its newest record's
guid and name, its used bytes, the keys of its oldest OLDEST records (for
objects that a rotation deletes), and the totals.
"""
import argparse
import datetime
import json
import random
import sqlite3
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("db")
    ap.add_argument("--clients", type=int, default=1)
    ap.add_argument("--records", type=int, default=1)
    ap.add_argument("--prefix", default="c")
    ap.add_argument("--dataset", default="tank/data")
    ap.add_argument("--storage-type", default="s3")
    ap.add_argument("--key-hash", default="0" * 64)
    ap.add_argument("--quota", type=int, default=1 << 60)
    ap.add_argument("--chain", type=int, default=31)
    ap.add_argument("--tip-guid", default="")
    ap.add_argument("--tip-name", default="")
    ap.add_argument("--oldest", type=int, default=100)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()

    rnd = random.Random(a.seed)
    db = sqlite3.connect(a.db)
    db.execute("PRAGMA synchronous=OFF")
    db.execute("PRAGMA foreign_keys=OFF")
    # The newest record an hour before now, the oldest N hours before that.
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0, minute=0, second=0)
    generation = int(db.execute("SELECT value FROM catalogue WHERE name = 'generation'").fetchone()[0])
    ds = a.dataset
    last = {}

    def client_ids():
        width = len(str(a.clients))
        return [f"{a.prefix}{i:0{width}d}" for i in range(1, a.clients + 1)] if a.clients > 1 else [f"{a.prefix}1"]

    ids = client_ids()
    db.executemany(
        # No retention policy (NULL counts, as the administration API
        # creates a client without one): the quota alone rotates.
        "INSERT INTO clients (client_id, api_key, max_size_bytes, dataset, enabled, storage_type,"
        " keep_hourly, keep_daily, keep_weekly, keep_monthly)"
        " VALUES (?, ?, ?, ?, 1, ?, NULL, NULL, NULL, NULL)",
        [(c, a.key_hash, a.quota, f"backup/{c}", a.storage_type) for c in ids])

    def rows_of(c, is_last):
        nonlocal generation
        prev_guid, prev_snap = "0", ""
        used = 0
        oldest = []
        for i in range(a.records):
            t = now - datetime.timedelta(hours=a.records - i)
            stamp = t.strftime("%Y-%m-%d_%H:%M:%S")
            snap = f"backup_{stamp}"
            full = i % a.chain == 0
            key = f"{c}/{ds}_{stamp}.zfs.lz4"
            # A full of a few GiB, incrementals of tens of MiB, LZ4 at ~0.6.
            size = rnd.randint(3 << 30, 6 << 30) if full else rnd.randint(8 << 20, 120 << 20)
            est = int(size / 0.6)
            guid = str(rnd.getrandbits(64) | 1)
            toname = f"{ds}@{snap}"
            if is_last and i == a.records - 1 and a.tip_guid:
                guid, toname = a.tip_guid, a.tip_name
            generation += 1
            used += size
            if len(oldest) < a.oldest:
                oldest.append(key)
            yield (c, key, t.strftime("%Y-%m-%d %H:%M:%S.000000000 +0000 UTC"), size, ds, key, a.storage_type,
                   1, 0 if full else 1, "" if full else f"{ds}#{prev_snap}", "lz4", guid,
                   "0" if full else prev_guid, toname, "%064x" % rnd.getrandbits(256), 0, est, generation,
                   t.strftime("%Y-%m-%d %H:%M:%S"))
            prev_guid, prev_snap = guid, toname.split("@", 1)[1]
        if is_last:
            last.update(client=c, tip_guid=prev_guid, tip_name=f"{ds}@{prev_snap}", used=used, oldest=oldest)

    for n, c in enumerate(ids):
        db.executemany(
            "INSERT INTO snapshots (client_id, snapshot_id, timestamp, size_bytes, dataset_name, storage_key,"
            " storage_type, compressed, incremental, base_snapshot, codec, toguid, fromguid, toname, sha256, raw,"
            " estimated_size, generation, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            rows_of(c, n == len(ids) - 1))
    db.execute("UPDATE catalogue SET value = ? WHERE name = 'generation'", (str(generation),))
    db.commit()
    db.close()
    last.update(clients=len(ids), records=len(ids) * a.records)
    json.dump(last, sys.stdout)
    print()


if __name__ == "__main__":
    main()
