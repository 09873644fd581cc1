// Today's chain rules as they were before the index, kept word for word
// (only the store kind renamed to the chain model) as the reference the index
// is compared with on random chain sets, and the benchmark's baseline. They
// walk every record per step, O(n^2) to O(n^3): for small sets only.
#pragma once

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/strings.h"
#include "server/storage/chains.h"

namespace floe::chains::reference {



constexpr long kRoot = -1;    // a full stream
constexpr long kBroken = -2;  // the base is not held

// Whether two records can belong to one chain.
inline bool sameLine(const Record& a, const Record& b) {
  return a.model == b.model && a.dataset == b.dataset && (a.model != ChainModel::kStandAlone || a.location == b.location);
}

// Record order with the position in the list breaking ties of equal order.
inline bool before(const std::vector<Record>& rs, size_t a, size_t b) {
  return std::tie(rs[a].order, a) < std::tie(rs[b].order, b);
}

inline long baseIndex(const std::vector<Record>& rs, size_t i) {
  const Record& r = rs[i];
  if (r.hasGuids() && r.fromguid == 0) return kRoot;
  if (!r.hasGuids() && !r.incremental) return kRoot;
  long best = kBroken;
  for (size_t j = 0; j < rs.size(); j++) {
    if (j == i || !sameLine(rs[j], r) || !before(rs, j, i)) continue;
    if (r.hasGuids() && rs[j].toguid != r.fromguid) continue;
    if (best < 0 || before(rs, static_cast<size_t>(best), j)) best = static_cast<long>(j);
  }
  return best;
}

// The chain of record i, newest first; `broken` when its top is not a full.
inline std::vector<size_t> lineage(const std::vector<Record>& rs, size_t i, bool& broken) {
  std::vector<size_t> out{i};
  broken = false;
  for (;;) {
    long b = baseIndex(rs, out.back());
    if (b == kRoot) return out;
    if (b == kBroken) {
      broken = true;
      return out;
    }
    out.push_back(static_cast<size_t>(b));
  }
}

inline std::optional<size_t> findId(const std::vector<Record>& rs, int64_t id) {
  for (size_t i = 0; i < rs.size(); i++)
    if (rs[i].id == id) return i;
  return std::nullopt;
}

// The newest record of every dataset of each kind.
inline std::vector<bool> newestOfGroup(const std::vector<Record>& rs) {
  std::map<std::pair<int, std::string>, size_t> newest;
  for (size_t i = 0; i < rs.size(); i++) {
    auto key = std::make_pair(static_cast<int>(rs[i].model), rs[i].dataset);
    auto it = newest.find(key);
    if (it == newest.end() || before(rs, it->second, i)) newest[key] = i;
  }
  std::vector<bool> out(rs.size(), false);
  for (const auto& [key, i] : newest) out[i] = true;
  return out;
}


inline Result<std::vector<Record>> chainOf(const std::vector<Record>& records, int64_t id) {
  auto i = findId(records, id);
  if (!i) return Error(strf("no snapshot record %lld", static_cast<long long>(id)));
  bool broken = false;
  auto line = lineage(records, *i, broken);
  if (broken) {
    const Record& top = records[line.back()];
    return Error(top.hasGuids()
                     ? strf("chain is broken: the base (guid %llu) of a member is not held",
                            static_cast<unsigned long long>(top.fromguid))
                     : std::string("chain is broken: no full stream is held before it"));
  }
  std::vector<Record> out;
  for (auto it = line.rbegin(); it != line.rend(); ++it) out.push_back(records[*it]);
  return out;
}

inline Result<std::vector<Record>> restorePlan(const std::vector<Record>& records, int64_t id) {
  auto i = findId(records, id);
  if (!i) return Error(strf("no snapshot record %lld", static_cast<long long>(id)));
  if (records[*i].model == ChainModel::kStandAlone) return std::vector<Record>{records[*i]};
  return reference::chainOf(records, id);
}

inline std::vector<Unit> deletableUnits(const std::vector<Record>& rs) {
  std::vector<bool> newest = newestOfGroup(rs);
  struct Build {
    std::vector<size_t> members;
    bool protectedChain = false;
  };
  std::map<size_t, Build> byTop;  // object-store chains keyed by their top record
  std::vector<std::vector<size_t>> units;
  for (size_t i = 0; i < rs.size(); i++) {
    if (rs[i].model == ChainModel::kStandAlone) {
      if (!newest[i]) units.push_back({i});
      continue;
    }
    bool broken = false;
    auto line = lineage(rs, i, broken);
    Build& b = byTop[line.back()];
    b.members.push_back(i);
    if (newest[i]) b.protectedChain = true;
  }
  for (auto& [top, b] : byTop)
    if (!b.protectedChain) units.push_back(std::move(b.members));

  for (auto& u : units) std::sort(u.begin(), u.end(), [&](size_t a, size_t b) { return before(rs, b, a); });
  // Oldest unit first, judged by its oldest member (the last after the sort).
  std::sort(units.begin(), units.end(),
            [&](const std::vector<size_t>& a, const std::vector<size_t>& b) { return before(rs, a.back(), b.back()); });
  std::vector<Unit> out;
  for (const auto& u : units) {
    Unit unit;
    for (size_t i : u) {
      unit.ids.push_back(rs[i].id);
      unit.bytes += rs[i].size;
    }
    out.push_back(std::move(unit));
  }
  return out;
}

inline int64_t reclaimableBytes(const std::vector<Record>& records) {
  int64_t total = 0;
  for (const auto& u : reference::deletableUnits(records)) total += u.bytes;
  return total;
}

inline Selection planRetention(const std::vector<Record>& records, int64_t excess) {
  Selection sel;
  if (excess <= 0) return sel;
  for (const auto& u : reference::deletableUnits(records)) {
    if (sel.bytes >= excess) break;
    sel.ids.insert(sel.ids.end(), u.ids.begin(), u.ids.end());
    sel.bytes += u.bytes;
  }
  return sel;
}

inline Result<Record> heldBase(const std::vector<Record>& records, const std::string& dataset, ChainModel kind,
                        uint64_t fromguid) {
  std::vector<size_t> candidates;
  for (size_t i = 0; i < records.size(); i++) {
    const Record& r = records[i];
    if (r.model == kind && r.dataset == dataset && r.hasGuids() && r.toguid == fromguid) candidates.push_back(i);
  }
  if (candidates.empty()) return Error("the server holds no snapshot this incremental stream is based on");
  // Prefer the newest candidate.
  std::sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) { return before(records, b, a); });
  if (kind == ChainModel::kStandAlone) {
    for (size_t c : candidates) {
      bool newest = true;
      for (size_t j = 0; j < records.size() && newest; j++) {
        if (j != c && records[j].model == ChainModel::kStandAlone && records[j].location == records[c].location &&
            before(records, c, j)) {
          newest = false;
        }
      }
      if (newest) return records[c];
    }
    return Error("the base of this incremental stream is not the newest snapshot the server holds for it");
  }
  for (size_t c : candidates) {
    if (reference::chainOf(records, records[c].id).ok()) return records[c];
  }
  return Error("the chain of the snapshot this incremental stream is based on is broken");
}


// The upload as a record, placed after every stored one.
inline Record pending(const std::vector<Record>& records, const UploadIntent& up, int64_t size) {
  Record r;
  r.id = std::numeric_limits<int64_t>::min();
  for (const auto& x : records) r.order = std::max(r.order, x.order + 1);
  r.size = size;
  r.dataset = up.dataset;
  r.model = up.model;
  return r;
}

// usage - reclaim + size <= quota, without overflow for absurd figures.
inline bool within(int64_t usage, int64_t reclaim, int64_t size, int64_t quota) {
  return static_cast<__int128>(usage) - reclaim + size <= quota;
}

inline bool fits(std::vector<Record> records, const Record& upload, int64_t usage, int64_t quota) {
  records.push_back(upload);
  return within(usage, reference::reclaimableBytes(records), upload.size, quota);
}

inline int64_t reclaimWith(std::vector<Record> records, const Record& upload) {
  records.push_back(upload);
  return reference::reclaimableBytes(records);
}


inline Admission admit(const std::vector<Record>& records, int64_t usage, int64_t quota, const UploadIntent& up,
                int64_t maxChainLength) {
  Admission a;
  int64_t fullSize = up.incremental && up.fullEstimate ? *up.fullEstimate : up.estimate;
  Record full = pending(records, up, fullSize);
  full.toguid = std::numeric_limits<uint64_t>::max();  // a guid no stored record has
  full.fromguid = 0;
  full.location = std::string("\x01") + "new chain";  // a local full goes into a location of its own

  auto requireFull = [&](std::string reason) {
    a.estimate = fullSize;
    a.reclaimable = reclaimWith(records, full);
    if (within(usage, a.reclaimable, fullSize, quota)) {
      a.verdict = Admission::Verdict::kFullRequired;
      a.reason = std::move(reason);
    } else {
      a.verdict = Admission::Verdict::kQuotaExceeded;
    }
    return a;
  };

  if (!up.incremental) {
    requireFull("");
    if (a.verdict == Admission::Verdict::kFullRequired) a.verdict = Admission::Verdict::kAdmit;
    return a;
  }

  Record incr = pending(records, up, up.estimate);
  if (up.baseGuid) {
    auto base = reference::heldBase(records, up.dataset, up.model, *up.baseGuid);
    if (!base.ok()) return requireFull(base.error().message());
    auto chain = reference::chainOf(records, base->id);
    int64_t length = chain.ok() ? static_cast<int64_t>(chain->size()) - 1 : 0;
    if (maxChainLength > 0 && length >= maxChainLength) {
      return requireFull(strf("the chain has reached its length limit of %lld incremental streams",
                              static_cast<long long>(maxChainLength)));
    }
    incr.toguid = std::numeric_limits<uint64_t>::max();
    incr.fromguid = base->toguid;
    incr.location = base->location;
    a.base = *base;
  } else {
    // Judged as extending the dataset's newest record, whatever it is.
    incr.toguid = 0;
    incr.incremental = true;
    const Record* newest = nullptr;
    for (const auto& r : records)
      if (r.model == up.model && r.dataset == up.dataset && (!newest || r.order >= newest->order)) newest = &r;
    if (newest) incr.location = newest->location;
  }
  a.estimate = up.estimate;
  a.reclaimable = reclaimWith(records, incr);
  if (fits(records, incr, usage, quota)) {
    a.verdict = Admission::Verdict::kAdmit;
    return a;
  }
  if (!up.baseGuid) {
    a.verdict = Admission::Verdict::kQuotaExceeded;
    return a;
  }
  a.base.reset();
  return requireFull("the quota can only be met by replacing the chain with a new full backup");
}

// placeInChains() of the restore plan as it was: whether each record (in the
// list's order) restores, and its chain's number, counted in list order.
struct Place {
  bool restorable = false;
  int chain = 0;
};
inline std::vector<Place> placeInChains(const std::vector<Record>& records) {
  std::vector<Place> places(records.size());
  std::map<std::string, int> chainNumber;
  for (size_t i = 0; i < records.size(); i++) {
    const Record& r = records[i];
    auto plan = reference::restorePlan(records, r.id);
    if (!plan.ok()) continue;
    places[i].restorable = true;
    std::string key = r.model == ChainModel::kStandAlone ? "local:" + r.location : "full:";
    if (r.model != ChainModel::kStandAlone) {
      auto line = reference::chainOf(records, r.id);
      key += std::to_string(line.ok() ? line->front().id : r.id);
    }
    auto it = chainNumber.find(key);
    if (it == chainNumber.end()) it = chainNumber.emplace(key, static_cast<int>(chainNumber.size()) + 1).first;
    places[i].chain = it->second;
  }
  return places;
}

}  // namespace floe::chains::reference
