#include "server/storage/chains.h"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>

#include "common/strings.h"
#include "server/storage/retention.h"

namespace floe::chains {

namespace {

constexpr size_t kNone = Index::kNone;

// usage - reclaim + size <= quota, without overflow for absurd figures.
bool within(int64_t usage, int64_t reclaim, int64_t size, int64_t quota) {
  // Casting the first operand widens the whole sum. Landing exactly on the quota passes: 90 - 30 +
  // 40 against 100.
  return static_cast<__int128>(usage) - reclaim + size <= quota;
}

int64_t shortOf(int64_t usage, int64_t reclaim, int64_t size, int64_t quota) {
  __int128 s = static_cast<__int128>(usage) - reclaim + size - quota;
  if (s < 0) return 0;
  return s > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(s);
}

// The bytes a compressed stream is expected to store.
int64_t storedEstimate(int64_t estimate, const UploadIntent& up) {
  if (!up.compressed || !(up.storedRatio < 1.0) || estimate <= 0) return estimate;
  double ratio = std::max(up.storedRatio, 0.0);
  long double scaled = static_cast<long double>(estimate) * ratio;
  int64_t out = static_cast<int64_t>(scaled);
  if (static_cast<long double>(out) < scaled) out++;
  return std::min(std::max<int64_t>(out, 1), estimate);
}

std::string idError(int64_t id) { return strf("no snapshot record %lld", static_cast<long long>(id)); }

}  // namespace

Index::Index(std::vector<Record> records) : rs_(std::move(records)) {
  const size_t n = rs_.size();
  std::vector<size_t> byOrder(n);
  std::iota(byOrder.begin(), byOrder.end(), size_t{0});
  auto older = [&](size_t a, size_t b) { return rs_[a].order < rs_[b].order; };
  // Callers mostly list records in order already.
  if (!std::is_sorted(byOrder.begin(), byOrder.end(), older)) std::stable_sort(byOrder.begin(), byOrder.end(), older);
  rank_.assign(n, 0);
  for (size_t r = 0; r < n; r++) rank_[byOrder[r]] = r;

  byId_.reserve(n);
  for (size_t i = 0; i < n; i++) byId_.emplace(rs_[i].id, i);

  // Groups (dataset and model) and lines (the records one chain may hold:
  // a group, and stand-alone also one location). Records of one dataset
  // mostly come together, so the previous record's group and line are
  // tried before the maps.
  std::map<std::pair<int, std::string>, size_t> groupIds;
  std::map<std::pair<size_t, std::string>, size_t> lineIds;
  std::vector<size_t> lineOf(n), lineNewest, lineSize;
  groupOf_.assign(n, kNone);
  size_t lastGroup = kNone, lastLine = kNone;
  for (size_t i : byOrder) {
    const Record& r = rs_[i];
    const bool standAlone = r.model == ChainModel::kStandAlone;
    size_t g = lastGroup;
    if (g == kNone || groups_[g].model != r.model || groups_[g].dataset != r.dataset) {
      auto [it, fresh] = groupIds.try_emplace({static_cast<int>(r.model), r.dataset}, groups_.size());
      if (fresh) groups_.push_back(Group{r.model, r.dataset, kNone, {}});
      g = it->second;
    }
    size_t line = lastLine;
    if (g != lastGroup || (standAlone && rs_[lineNewest[line]].location != r.location)) {
      auto [it, fresh] = lineIds.try_emplace({g, standAlone ? r.location : std::string()}, lineIds.size());
      if (fresh) {
        lineNewest.push_back(kNone);
        lineSize.push_back(0);
      }
      line = it->second;
    }
    groupOf_[i] = g;
    groups_[g].members.push_back(i);
    groups_[g].newest = i;
    lineOf[i] = line;
    lineNewest[line] = i;
    lineSize[line]++;
    lastGroup = g;
    lastLine = line;
  }
  for (size_t newest : lineNewest) {
    if (rs_[newest].model != ChainModel::kStandAlone) continue;
    auto [it, fresh] = newestAtLocation_.try_emplace(rs_[newest].location, newest);
    if (!fresh && before(it->second, newest)) it->second = newest;
  }

  // Each record's base: the newest earlier record of its line with the
  // toguid it was made from (rows without guids: the record just before).
  // On the whole-chain model a line is its group, so the newest record of
  // each toguid so far, which heldBase() also reads, answers it.
  base_.assign(n, kNone);
  olderTwin_.assign(n, kNone);
  newestWithGuid_.reserve(n);
  std::vector<std::unordered_map<uint64_t, size_t>> standAloneGuids(lineNewest.size());
  for (size_t l = 0; l < lineNewest.size(); l++) {
    if (rs_[lineNewest[l]].model == ChainModel::kStandAlone) standAloneGuids[l].reserve(lineSize[l]);
  }
  std::vector<size_t> lastOfLine(lineNewest.size(), kNone);
  std::vector<bool> brokenTop(n, false);
  for (size_t i : byOrder) {
    const Record& r = rs_[i];
    const size_t line = lineOf[i];
    const bool standAlone = r.model == ChainModel::kStandAlone;
    bool full = r.hasGuids() ? r.fromguid == 0 : !r.incremental;
    if (!full) {
      size_t b = kNone;
      if (!r.hasGuids()) {
        b = lastOfLine[line];
      } else if (standAlone) {
        auto it = standAloneGuids[line].find(r.fromguid);
        if (it != standAloneGuids[line].end()) b = it->second;
      } else {
        auto it = newestWithGuid_.find(GuidKey{groupOf_[i], r.fromguid});
        if (it != newestWithGuid_.end()) b = it->second;
      }
      base_[i] = b;
      brokenTop[i] = b == kNone;
    }
    if (r.hasGuids()) {
      auto [it, fresh] = newestWithGuid_.try_emplace(GuidKey{groupOf_[i], r.toguid}, i);
      if (!fresh) {
        olderTwin_[i] = it->second;
        it->second = i;
      }
      if (standAlone) standAloneGuids[line][r.toguid] = i;
    }
    lastOfLine[line] = i;
  }

  // Chains, in record order: a base is always older than what it bears.
  chainOf_.assign(n, kNone);
  depth_.assign(n, 0);
  damagedPath_.assign(n, false);
  restorable_.assign(n, false);
  for (size_t i : byOrder) {
    const Record& r = rs_[i];
    size_t b = base_[i];
    size_t c;
    if (b == kNone) {
      c = chains_.size();
      Chain chain;
      chain.top = i;
      chain.group = groupOf_[i];
      chain.broken = brokenTop[i];
      chain.newestTime = r.time;
      chains_.push_back(std::move(chain));
    } else {
      c = chainOf_[b];
      depth_[i] = depth_[b] + 1;
    }
    chainOf_[i] = c;
    damagedPath_[i] = r.damaged || (b != kNone && damagedPath_[b]);
    Chain& chain = chains_[c];
    chain.members.push_back(i);
    chain.bytes += r.size;
    chain.newestTime = std::max(chain.newestTime, r.time);
    restorable_[i] = r.model == ChainModel::kStandAlone ? !r.damaged : !chain.broken && !damagedPath_[i];
  }
  for (Chain& chain : chains_) std::reverse(chain.members.begin(), chain.members.end());

  // What the quota rule may delete.
  for (const Chain& chain : chains_) {
    const Group& g = groups_[chain.group];
    if (g.model != ChainModel::kWholeChain || chainOf_[g.newest] == static_cast<size_t>(&chain - chains_.data())) {
      continue;
    }
    units_.push_back(UnitRef{chain.members, chain.bytes, chain.newestTime});
  }
  for (const Group& g : groups_) {
    if (g.model != ChainModel::kStandAlone) continue;
    for (size_t i : g.members) {
      if (i != g.newest) units_.push_back(UnitRef{{i}, rs_[i].size, rs_[i].time});
    }
  }
  std::sort(units_.begin(), units_.end(),
            [&](const UnitRef& a, const UnitRef& b) { return before(a.members.back(), b.members.back()); });

  // Chain numbers for listing, oldest chain first: a stand-alone snapshot's
  // chain is the dataset it lives in, a whole-chain stream's is its full.
  chainNumber_.assign(n, 0);
  int counter = 0;
  std::vector<int> numberOfChain(chains_.size(), 0), numberOfLine(lineNewest.size(), 0);
  std::unordered_map<std::string_view, int> numberOfLocation;
  for (size_t i : byOrder) {
    const Record& r = rs_[i];
    int* number = nullptr;
    if (r.model == ChainModel::kStandAlone) {
      number = &numberOfLine[lineOf[i]];
      if (*number == 0) number = &numberOfLocation[r.location];  // one location, one chain, across datasets
    } else if (!chains_[chainOf_[i]].broken) {
      number = &numberOfChain[chainOf_[i]];
    } else {
      continue;
    }
    if (*number == 0) *number = ++counter;
    if (r.model == ChainModel::kStandAlone) numberOfLine[lineOf[i]] = *number;
    chainNumber_[i] = *number;
  }
}

std::optional<size_t> Index::find(int64_t id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return std::nullopt;
  return it->second;
}

const Index::Group* Index::group(ChainModel model, const std::string& dataset) const {
  // Few groups per client: a scan is cheaper than a map kept for it.
  for (const Group& g : groups_)
    if (g.model == model && g.dataset == dataset) return &g;
  return nullptr;
}

size_t Index::protectedChain(size_t g) const {
  const Group& group = groups_[g];
  if (group.model != ChainModel::kWholeChain || group.newest == kNone) return kNone;
  return chainOf_[group.newest];
}

Result<std::vector<Record>> Index::chainOf(int64_t id) const {
  auto i = find(id);
  if (!i) return Error(idError(id));
  const Chain& chain = chains_[chainOf_[*i]];
  if (chain.broken) {
    const Record& top = rs_[chain.top];
    return Error(top.hasGuids() ? strf("chain is broken: the base (guid %llu) of a member is not held",
                                       static_cast<unsigned long long>(top.fromguid))
                                : std::string("chain is broken: no full stream is held before it"));
  }
  std::vector<Record> out(static_cast<size_t>(depth_[*i]) + 1);
  size_t at = *i;
  for (auto it = out.rbegin(); it != out.rend(); ++it, at = base_[at]) *it = rs_[at];
  return out;
}

std::string Index::unsoundReason(size_t i) const {
  size_t at = i;
  while (at != kNone && !rs_[at].damaged) at = base_[at];
  if (at == i) return strf("snapshot record %lld failed verification", static_cast<long long>(rs_[i].id));
  return strf("chain is damaged: snapshot record %lld it is restored through failed verification",
              static_cast<long long>(rs_[at == kNone ? i : at].id));
}

Result<std::vector<Record>> Index::restorePlan(int64_t id) const {
  auto i = find(id);
  if (!i) return Error(idError(id));
  const Record& r = rs_[*i];
  if (r.model == ChainModel::kStandAlone) {
    if (r.damaged) return Error(unsoundReason(*i));
    return std::vector<Record>{r};
  }
  auto chain = chainOf(id);
  if (!chain.ok()) return chain;
  if (damagedPath_[*i]) return Error(unsoundReason(*i));
  return chain;
}

std::vector<Unit> Index::deletableUnits() const {
  std::vector<Unit> out;
  out.reserve(units_.size());
  for (const UnitRef& u : units_) {
    Unit unit;
    unit.ids.reserve(u.members.size());
    for (size_t i : u.members) unit.ids.push_back(rs_[i].id);
    unit.bytes = u.bytes;
    out.push_back(std::move(unit));
  }
  return out;
}

int64_t Index::reclaimable(int64_t cut) const {
  int64_t total = 0;
  for (const UnitRef& u : units_)
    if (u.newestTime <= cut) total += u.bytes;
  return total;
}

Selection Index::planRetention(int64_t excess) const {
  Selection sel;
  if (excess <= 0) return sel;
  for (const UnitRef& u : units_) {
    if (sel.bytes >= excess) break;
    for (size_t i : u.members) sel.ids.push_back(rs_[i].id);
    sel.bytes += u.bytes;
  }
  return sel;
}

Result<Record> Index::heldBase(const std::string& dataset, ChainModel model, uint64_t fromguid,
                               std::optional<bool> raw) const {
  FLOE_ASSIGN_OR_RETURN(size_t base, basePosition(dataset, model, fromguid, raw));
  return rs_[base];
}

Result<size_t> Index::basePosition(const std::string& dataset, ChainModel model, uint64_t fromguid,
                                   std::optional<bool> raw) const {
  const Group* g = group(model, dataset);
  auto it = g ? newestWithGuid_.find(GuidKey{static_cast<size_t>(g - groups_.data()), fromguid})
              : newestWithGuid_.end();
  if (it == newestWithGuid_.end()) return Error("the server holds no snapshot this incremental stream is based on");
  size_t base = kNone;
  if (model == ChainModel::kStandAlone) {
    // A receive onto anything but the newest snapshot of its dataset would
    // roll that dataset back.
    for (size_t c = it->second; c != kNone; c = olderTwin_[c]) {
      if (newestAtLocation_.at(rs_[c].location) == c) {
        base = c;
        break;
      }
    }
    if (base == kNone) {
      return Error("the base of this incremental stream is not the newest snapshot the server holds for it");
    }
    if (rs_[base].damaged) return Error("the snapshot this incremental stream is based on failed verification");
  } else {
    // The stream is chained to the newest record of that guid, so that one
    // must be sound; an older twin would not be what it restores through.
    base = it->second;
    if (chains_[chainOf_[base]].broken) {
      return Error("the chain of the snapshot this incremental stream is based on is broken");
    }
    if (rs_[base].damaged) return Error("the snapshot this incremental stream is based on failed verification");
    if (damagedPath_[base]) {
      return Error(
          "the chain of the snapshot this incremental stream is based on holds a snapshot that failed "
          "verification");
    }
  }
  if (raw && *raw != rs_[base].raw) {
    return Error(*raw ? "this stream is raw (encrypted) and the chain is not"
                      : "the chain is raw (encrypted) and this stream is not");
  }
  return base;
}

Admission Index::admit(int64_t usage, int64_t quota, const UploadIntent& upload, int64_t maxChainLength) const {
  Limits limits;
  limits.usage = usage;
  limits.quota = quota;
  limits.maxChainLength = maxChainLength;
  return admit(limits, upload);
}

Admission Index::admit(const Limits& lim, const UploadIntent& up) const {
  // The pending upload becomes its dataset's newest record: the chain (or,
  // stand-alone, the record) that was protected as the newest may then go,
  // unless an incremental extends that very chain, which it keeps protected
  // while the chain it extends (if another) stops being deletable.
  const bool floored = lim.floor > 0;
  const int64_t cut = floored ? lim.now - lim.floor : kNoFloor;
  const int64_t reclaimFloor = reclaimable(cut);
  const int64_t reclaimAll = floored ? reclaimable(kNoFloor) : reclaimFloor;
  const Group* g = group(up.model, up.dataset);

  struct Option {
    int64_t size = 0;
    int64_t reclaimFloor = 0;  // what may go once it is stored, nothing younger than the floor
    int64_t reclaimAll = 0;    // the same without the floor
    bool fits(const Limits& l) const { return within(l.usage, reclaimFloor, size, l.quota); }
    bool fitsWithoutFloor(const Limits& l) const { return within(l.usage, reclaimAll, size, l.quota); }
  };
  // Bytes released when what now protects the group stops doing so.
  struct Release {
    int64_t floor = 0, all = 0;
  };
  auto released = [&](int64_t bytes, int64_t newestTime) { return Release{newestTime <= cut ? bytes : 0, bytes}; };
  Release newestGoes;  // the group's protected chain or record becomes deletable
  size_t protectedC = kNone;
  if (g) {
    if (g->model == ChainModel::kWholeChain) {
      protectedC = chainOf_[g->newest];
      newestGoes = released(chains_[protectedC].bytes, chains_[protectedC].newestTime);
    } else {
      newestGoes = released(rs_[g->newest].size, rs_[g->newest].time);
    }
  }
  auto option = [&](int64_t size, Release plus, Release minus) {
    return Option{size, reclaimFloor + plus.floor - minus.floor, reclaimAll + plus.all - minus.all};
  };

  Admission a;
  const int64_t incrSize = storedEstimate(up.estimate, up);
  const int64_t fullSize = up.incremental && up.fullEstimate ? storedEstimate(*up.fullEstimate, up) : incrSize;
  const Option full = option(fullSize, newestGoes, {});

  // A refusal for room: the floor's own verdict when only snapshots younger
  // than the floor stand in the way, and the least any form falls short by.
  auto refuse = [&](std::initializer_list<const Option*> options) {
    bool floorHolds = false;
    a.shortfall = std::numeric_limits<int64_t>::max();
    for (const Option* o : options) {
      floorHolds = floorHolds || o->fitsWithoutFloor(lim);
      a.shortfall = std::min(a.shortfall, shortOf(lim.usage, o->reclaimFloor, o->size, lim.quota));
    }
    a.verdict = floorHolds ? Admission::Verdict::kRetentionFloor : Admission::Verdict::kQuotaExceeded;
    return a;
  };
  // A full instead of the incremental, when it fits; `incr` is the
  // incremental when it could be stored at all.
  auto requireFull = [&](std::string reason, const Option* incr) {
    a.estimate = full.size;
    a.reclaimable = full.reclaimFloor;
    a.base.reset();
    if (!full.fits(lim)) return incr ? refuse({&full, incr}) : refuse({&full});
    a.verdict = Admission::Verdict::kFullRequired;
    a.reason = std::move(reason);
    return a;
  };

  if (!up.incremental) {
    requireFull("", nullptr);
    if (a.verdict == Admission::Verdict::kFullRequired) a.verdict = Admission::Verdict::kAdmit;
    return a;
  }

  if (!up.baseGuid) {
    // Judged as extending the dataset's newest record, whatever it is: on
    // the whole-chain model that keeps the protected chain protected.
    Option incr = option(incrSize, up.model == ChainModel::kStandAlone ? newestGoes : Release{}, {});
    a.estimate = incr.size;
    a.reclaimable = incr.reclaimFloor;
    if (incr.fits(lim)) {
      a.verdict = Admission::Verdict::kAdmit;
      return a;
    }
    return refuse({&incr});
  }

  auto base = basePosition(up.dataset, up.model, *up.baseGuid, up.raw);
  if (!base.ok()) return requireFull(base.error().message(), nullptr);
  const size_t b = *base;
  // A broken stand-alone chain still has a newest snapshot to extend; its
  // length is then not known.
  int64_t length = chains_[chainOf_[b]].broken ? 0 : depth_[b];
  if (lim.maxChainLength > 0 && length >= lim.maxChainLength) {
    return requireFull(strf("the chain has reached its length limit of %lld incremental streams",
                            static_cast<long long>(lim.maxChainLength)),
                       nullptr);
  }
  Option incr;
  if (up.model == ChainModel::kStandAlone) {
    incr = option(incrSize, newestGoes, {});
  } else {
    size_t extended = chainOf_[b];
    incr = extended == protectedC
               ? option(incrSize, {}, {})
               : option(incrSize, newestGoes, released(chains_[extended].bytes, chains_[extended].newestTime));
  }
  if (up.model == ChainModel::kWholeChain && !lim.policy.empty() && full.fits(lim) &&
      scheduleWantsNewChain(lim.policy, lim.zone ? *lim.zone : TimeZone(), rs_[chains_[chainOf_[b]].top].time,
                            depth_[b], lim.now)) {
    return requireFull("schedule", nullptr);
  }
  a.estimate = incr.size;
  a.reclaimable = incr.reclaimFloor;
  if (incr.fits(lim)) {
    a.verdict = Admission::Verdict::kAdmit;
    a.base = rs_[b];
    return a;
  }
  return requireFull("the quota can only be met by replacing the chain with a new full backup", &incr);
}

// ---- the rules over a list of records ----

Result<std::vector<Record>> chainOf(const std::vector<Record>& records, int64_t id) {
  return Index(records).chainOf(id);
}

Result<std::vector<Record>> restorePlan(const std::vector<Record>& records, int64_t id) {
  return Index(records).restorePlan(id);
}

std::vector<Unit> deletableUnits(const std::vector<Record>& records) { return Index(records).deletableUnits(); }

int64_t reclaimableBytes(const std::vector<Record>& records) { return Index(records).reclaimableBytes(); }

Selection planRetention(const std::vector<Record>& records, int64_t excess) {
  return Index(records).planRetention(excess);
}

Admission admit(const std::vector<Record>& records, int64_t usage, int64_t quota, const UploadIntent& upload,
                int64_t maxChainLength) {
  return Index(records).admit(usage, quota, upload, maxChainLength);
}

Result<Record> heldBase(const std::vector<Record>& records, const std::string& dataset, ChainModel model,
                        uint64_t fromguid) {
  return Index(records).heldBase(dataset, model, fromguid);
}

}  // namespace floe::chains
