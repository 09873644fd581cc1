// `zfs send` and `zfs receive`: what the stand-in's content becomes in real stream records, the
// sender, and the receiver that checks every record before it builds anything.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <zlib.h>

#include "builder.h"
#include "cli.h"
#include "crypt.h"
#include "raw.h"
#include "records.h"

namespace standin {

namespace {

// ---- what a send carries ----------------------------------------------------

// One step of a send: an object (its bonus, and for files the file its blocks are read from), or a
// run of object numbers to free.
struct PlanItem {
  uint64_t obj = 0;
  uint64_t freeCount = 0;  // > 0: DRR_FREEOBJECTS of this many numbers from `obj`
  Bonus bonus;
  std::string source;
  uint64_t fromOffset = 0;  // a resumed send: the data before this offset is not sent again
  // A raw send: the object's stored sealed records, their bytes and its dnode slots.
  std::string rawFile;
  uint64_t rawBytes = 0;
  unsigned slots = 1;
  uint64_t blksz() const { return bonus.kind == 'f' || bonus.kind == 's' ? blockSizeFor(bonus.size) : 512; }
  uint64_t blocks() const { return bonus.kind == 'f' || bonus.kind == 's' ? blockCount(bonus.size) : 0; }
};

struct Described {
  Bonus bonus;
  Entry entry;
};

// Every object of a content by number.
std::map<uint64_t, Described> objectsOf(const Content& c) {
  std::map<uint64_t, Described> out;
  if (c.synthetic) {
    Described d;
    d.bonus.kind = 's';
    d.bonus.mode = 0644;
    d.bonus.size = c.synSize;
    d.bonus.seed = c.synSeed;
    out[c.synObj] = d;
    return out;
  }
  for (const auto& [p, e] : c.files) {
    Described d;
    d.entry = e;
    d.bonus.kind = e.kind;
    d.bonus.mode = e.mode;
    d.bonus.size = e.kind == 'd' ? 0 : e.size;
    d.bonus.path = p;
    if (e.kind == 'l') d.bonus.target = e.hash;
    out[e.obj] = d;
  }
  return out;
}

bool sameObject(const Described& a, const Described& b) {
  return a.bonus.kind == b.bonus.kind && a.bonus.path == b.bonus.path && a.bonus.mode == b.bonus.mode &&
         a.bonus.size == b.bonus.size && a.bonus.seed == b.bonus.seed && a.entry.hash == b.entry.hash;
}

// In object-number order: every object of the target that the base does not hold as it is, runs of
// the base's numbers the target no longer has, and last the run of every number above the target's
// highest (as real streams end). Without a base that is every object.
std::vector<PlanItem> planSend(const Content& target, const Content* base, const std::string& tree) {
  std::map<uint64_t, Described> to = objectsOf(target), from;
  if (base) from = objectsOf(*base);
  std::vector<PlanItem> plan;
  uint64_t highest = to.empty() ? 0 : to.rbegin()->first;
  std::vector<uint64_t> freed;
  for (const auto& [n, d] : from)
    if (!to.count(n) && n < highest) freed.push_back(n);
  size_t f = 0;
  for (const auto& [n, d] : to) {
    // Freed numbers below this object go as runs that no kept object interrupts.
    if (f < freed.size() && freed[f] < n) {
      uint64_t first = freed[f], last = first;
      while (f < freed.size() && freed[f] < n) last = freed[f++];
      PlanItem run;
      run.obj = first;
      run.freeCount = last - first + 1;
      plan.push_back(run);
    }
    auto b = from.find(n);
    if (b != from.end() && sameObject(b->second, d)) continue;
    PlanItem item;
    item.obj = n;
    item.bonus = d.bonus;
    if (d.bonus.kind == 'f' && d.bonus.size) item.source = tree + "/" + d.bonus.path;
    plan.push_back(item);
  }
  PlanItem rest;
  rest.obj = highest + 1;
  rest.freeCount = UINT64_MAX - rest.obj;
  plan.push_back(rest);
  return plan;
}

// A raw send's plan, in the same order from the sealed forms' indexes: an object counts as changed
// when its sealed records differ (the same data seals the same way).
std::vector<PlanItem> planRaw(const RawIndex& to, const RawIndex* from, const std::string& dir) {
  std::vector<PlanItem> plan;
  uint64_t highest = to.empty() ? 0 : to.rbegin()->first;
  std::vector<uint64_t> freed;
  if (from)
    for (const auto& [n, e] : *from)
      if (!to.count(n) && n < highest) freed.push_back(n);
  size_t f = 0;
  for (const auto& [n, e] : to) {
    if (f < freed.size() && freed[f] < n) {
      uint64_t first = freed[f], last = first;
      while (f < freed.size() && freed[f] < n) last = freed[f++];
      PlanItem run;
      run.obj = first;
      run.freeCount = last - first + 1;
      plan.push_back(run);
    }
    if (from) {
      auto b = from->find(n);
      if (b != from->end() && b->second.digest == e.digest) continue;
    }
    PlanItem item;
    item.obj = n;
    item.rawFile = rawObjectFile(dir, n);
    struct stat sb;
    item.rawBytes = ::stat(item.rawFile.c_str(), &sb) == 0 ? static_cast<uint64_t>(sb.st_size) : 0;
    item.slots = e.slots;
    plan.push_back(item);
  }
  PlanItem rest;
  rest.obj = highest + 1;
  rest.freeCount = UINT64_MAX - rest.obj;
  plan.push_back(rest);
  return plan;
}

// Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, and 16 gives 23 & ~7 = 16. Zero stays zero.
uint64_t pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Exactly what the sender writes for the plan.
uint64_t planBytes(const std::vector<PlanItem>& plan, size_t beginPayload) {
  uint64_t n = kRecordSize + beginPayload;
  for (const auto& it : plan) {
    if (!it.rawFile.empty()) {
      n += it.rawBytes;
      continue;
    }
    n += kRecordSize;
    if (it.freeCount) continue;
    n += pad8(kBonusFixed + it.bonus.path.size() + it.bonus.target.size()) + kRecordSize;
    if (it.blocks()) n += blockBytes(it.bonus.size, kRecordSize);
    for (uint64_t off = 0; off < it.fromOffset && off < it.bonus.size && it.blocks(); off += it.blksz())
      n -= kRecordSize + blockAt(it.bonus.size, off);
  }
  return n + kRecordSize;
}

// ---- sending ---------------------------------------------------------------

struct OpenFile {
  // The destructor closes this, also when sendError throws midway. Copying the struct would close
  // the same descriptor twice, which is why cmdSend holds it through unique_ptr.
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

class Sender {
 public:
  Sender(StreamWriter& w, uint64_t toguid) : w_(w), toguid_(toguid) {}

  void object(const PlanItem& it, int fd) {
    std::string bonus = encodeBonus(it.bonus);
    Record r(kDrrObject);
    r.put64(off::kObject, it.obj);
    r.put32(off::kObjType, it.bonus.kind == 'd' ? kTypeDirectory : kTypeFile);
    r.put32(off::kBonusType, kBonusTypeSA);
    r.put32(off::kBlkSz, static_cast<uint32_t>(it.blksz()));
    r.put32(off::kBonusLen, static_cast<uint32_t>(bonus.size()));
    r.put8(off::kDnSlots, dnodeSlots(bonus.size()));
    r.put64(off::kObjToguid, toguid_);
    w_.record(r);
    bonus.resize(pad8(bonus.size()), '\0');
    w_.payload(bonus.data(), bonus.size());
    // Everything past the object's last block is free, as dump_dnode() says after every object.
    Record fr(kDrrFree);
    fr.put64(off::kFreeObject, it.obj);
    fr.put64(off::kFreeOffset, it.blocks() * it.blksz());
    fr.put64(off::kFreeLength, UINT64_MAX);
    fr.put64(off::kFreeToguid, toguid_);
    w_.record(fr);
    if (!it.blocks()) return;
    uint64_t blksz = it.blksz(), size = it.bonus.size;
    std::unique_ptr<SyntheticGen> gen;
    if (it.bonus.kind == 's') gen = std::make_unique<SyntheticGen>(it.bonus.seed);
    // A resumed object goes on with the first block at or past the offset that arrived.
    for (uint64_t off = (it.fromOffset + blksz - 1) / blksz * blksz; off < size; off += blksz) {
      uint64_t logical = blockAt(size, off);
      Record wr(kDrrWrite);
      wr.put64(off::kWriteObject, it.obj);
      wr.put32(off::kWriteType, kTypeFile);
      wr.put64(off::kWriteOffset, off);
      wr.put64(off::kLogicalSize, logical);
      wr.put64(off::kWriteToguid, toguid_);
      w_.record(wr);
      size_t data = static_cast<size_t>(std::min(logical, size - off));
      unsigned char* p = w_.reserve(static_cast<size_t>(logical));
      if (gen) {
        // A block never crosses the generator's 1 MiB blocks (it divides them).
        gen->fill(off / SyntheticGen::kBlock, static_cast<size_t>(off % SyntheticGen::kBlock), p, data);
      } else {
        size_t got = 0;
        while (got < data) {
          ssize_t n = ::pread(fd, p + got, data - got, static_cast<off_t>(off + got));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) w_.sendError("I/O error");
          got += static_cast<size_t>(n);
        }
      }
      std::memset(p + data, 0, static_cast<size_t>(logical) - data);
      w_.commit(static_cast<size_t>(logical));
    }
  }

  // A raw send's object: its stored records as they are, for this snapshot.
  void stored(const PlanItem& it) {
    StoredRecords rec(it.rawFile);
    if (!rec.ok()) w_.sendError("I/O error");
    Record r;
    std::string payload;
    while (rec.next(r, payload)) {
      if (size_t at = toguidOffset(r.type())) r.put64(at, toguid_);
      std::memset(r.b + kChecksumAt, 0, kRecordSize - kChecksumAt);
      w_.record(r);
      w_.payload(payload.data(), payload.size());
    }
  }

  void freeObjects(uint64_t first, uint64_t count) {
    Record r(kDrrFreeObjects);
    r.put64(off::kFirstObj, first);
    r.put64(off::kNumObjs, count);
    r.put64(off::kFreeObjsToguid, toguid_);
    w_.record(r);
  }

  void end() {
    Record r(kDrrEnd);
    uint64_t v[4];
    w_.checksum(v);
    r.putBytes(off::kEndChecksum, v, 32);
    r.put64(off::kEndToguid, toguid_);
    w_.record(r);
    w_.flush();
  }

 private:
  StreamWriter& w_;
  uint64_t toguid_;
};

}  // namespace

// ---- resume tokens ---------------------------------------------------------

namespace {

// The token's nvlist, as the real kernel fills it (a field only when it has one).
Nvlist tokenList(const PartialRecv& p) {
  Nvlist nv;
  if (p.fromguid) nv.addUint64("fromguid", p.fromguid);
  nv.addUint64("object", p.object);
  nv.addUint64("offset", p.offset);
  nv.addUint64("bytes", p.bytes);
  nv.addUint64("toguid", p.toguid);
  nv.addString("toname", p.toname);
  if (p.features & kFeatureLargeBlocks) nv.addBoolean("largeblockok");
  if (p.features & kFeatureEmbedData) nv.addBoolean("embedok");
  if (p.features & kFeatureCompressed) nv.addBoolean("compressok");
  if (p.features & kFeatureRaw) nv.addBoolean("rawok");
  return nv;
}

// Word 0 of the fletcher-4 of the compressed payload (its whole words), as the token carries it.
uint64_t tokenChecksum(const std::string& compressed) {
  Fletcher4 f;
  f.update(compressed.data(), compressed.size() / 4 * 4);
  uint64_t v[4];
  f.value(v);
  return v[0];
}

// Decodes a token with the real tool's checks; "" or why it is refused ("resume token is corrupt ...").
std::string decodeToken(const std::string& token, Nvlist& out) {
  unsigned version = 0;
  unsigned long long checksum = 0, packedLen = 0;
  int used = 0;
  if (std::sscanf(token.c_str(), "%u-%llx-%llx-%n", &version, &checksum, &packedLen, &used) != 3 || used == 0)
    return "resume token is corrupt (invalid format)";
  if (version != 1) return "resume token is corrupt (invalid version " + std::to_string(version) + ")";
  std::string hex = token.substr(token.rfind('-') + 1), compressed;
  auto nibble = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return "resume token is corrupt (payload is not hex-encoded)";
    compressed.push_back(static_cast<char>(hi << 4 | lo));
  }
  if (tokenChecksum(compressed) != checksum) return "resume token is corrupt (incorrect checksum)";
  if (packedLen > (1u << 20)) return "resume token is corrupt (decompression failed)";
  std::string packed(packedLen, '\0');
  uLongf len = static_cast<uLongf>(packedLen);
  if (uncompress(reinterpret_cast<Bytef*>(packed.data()), &len, reinterpret_cast<const Bytef*>(compressed.data()),
                 static_cast<uLong>(compressed.size())) != Z_OK ||
      len != packedLen)
    return "resume token is corrupt (decompression failed)";
  if (!Nvlist::unpack(packed, out)) return "resume token is corrupt (nvlist_unpack failed)";
  return "";
}

}  // namespace

namespace {

const std::map<std::string, uint64_t>& suiteNumbers() {
  static const std::map<std::string, uint64_t> m = {{"aes-128-ccm", 3}, {"aes-192-ccm", 4}, {"aes-256-ccm", 5},
                                                    {"aes-128-gcm", 6}, {"aes-192-gcm", 7}, {"aes-256-gcm", 8}};
  return m;
}

// The wrapped key a raw stream carries in its BEGIN payload, named as the real one names it.
Nvlist cryptKeydata(const Dataset& root) {
  const Crypt& c = *root.crypt;
  std::string wrapped = fromHex(c.wrapped);
  Nvlist nv;
  nv.addUint64("DSL_CRYPTO_SUITE", suiteNumbers().at(root.encryption));
  nv.addUint64("DSL_CRYPTO_GUID", c.keyGuid);
  nv.addUint64("DSL_CRYPTO_VERSION", 1);
  nv.addBytes("DSL_CRYPTO_MASTER_KEY_1", wrapped.substr(0, 32));
  nv.addBytes("DSL_CRYPTO_HMAC_KEY_1", wrapped.substr(32));
  nv.addBytes("DSL_CRYPTO_IV", fromHex(c.iv));
  nv.addBytes("DSL_CRYPTO_MAC", fromHex(c.mac));
  nv.addUint64("keyformat", keyformatNumber(c.keyformat));
  nv.addUint64("pbkdf2salt", c.salt);
  nv.addUint64("pbkdf2iters", c.iters);
  return nv;
}

}  // namespace

std::string resumeToken(const PartialRecv& p) {
  std::string packed = tokenList(p).pack();
  uLongf len = compressBound(static_cast<uLong>(packed.size()));
  std::string compressed(len, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &len, reinterpret_cast<const Bytef*>(packed.data()),
            static_cast<uLong>(packed.size()), 6);
  compressed.resize(len);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned char c : compressed) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  char head[64];
  std::snprintf(head, sizeof head, "1-%llx-%llx-", static_cast<unsigned long long>(tokenChecksum(compressed)),
                static_cast<unsigned long long>(packed.size()));
  return head + hex;
}

int cmdSend(const std::vector<std::string>& args) {
  Options o = parseOptions("send", args, "nPvi:I:LecwDRpbhsVt:X:S");
  for (char c : std::string("DRpbhsXS"))
    if (o.has(c)) fail(std::string("zfs (stand-in): send option -") + c + " is not supported\n", 2);
  const bool resume = o.has('t');
  if (resume) {
    if (o.has('i') || o.has('I')) usageFail("send", "invalid flags combined with -t\n");
    if (!o.operands.empty()) usageFail("send", "too many arguments\n");
  } else {
    if (o.has('I')) {
      if (o.all('I').back().find('#') != std::string::npos)
        fail("Error: multiple snapshots cannot be sent from a bookmark.\n");
      fail("zfs (stand-in): send option -I is not supported\n", 2);
    }
    if (o.operands.empty()) usageFail("send", "missing snapshot argument\n");
    if (o.operands.size() > 1) usageFail("send", "too many arguments\n");
  }
  bool dry = o.has('n'), parsable = o.has('P'), verbose = o.has('v') || parsable;
  if (!dry && isatty(STDOUT_FILENO))
    fail("Error: Stream can not be written to a terminal.\nYou must redirect standard output.\n");
  std::string snap = resume ? "" : o.operands[0];
  std::string base;
  bool incremental = o.has('i');
  bool compressok = o.has('c') || o.has('w'), embedok = o.has('e'), rawok = o.has('w');
  // Where a resumed send starts: the objects below `resumeObj`, and its data below `resumeOff`, are there.
  uint64_t resumeObj = 0, resumeOff = 0, resumeToguid = 0, resumeFromguid = 0;
  std::string resumeName;
  if (resume) {
    const std::string what = "cannot resume send: ";
    Nvlist nv;
    std::string why = decodeToken(o.all('t').back(), nv);
    if (!why.empty()) fail(what + why + "\n");
    if (verbose) std::fputs(("resume token contents:\n" + nv.print()).c_str(), stderr);
    uint64_t bytes = 0;
    if (!nv.string("toname", resumeName) || !nv.uint64("object", resumeObj) || !nv.uint64("offset", resumeOff) ||
        !nv.uint64("bytes", bytes) || !nv.uint64("toguid", resumeToguid))
      fail(what + "resume token is corrupt\n");
    nv.uint64("fromguid", resumeFromguid);
    compressok = compressok || nv.has("compressok");
    embedok = embedok || nv.has("embedok");
    rawok = rawok || nv.has("rawok");
    incremental = resumeFromguid != 0;
  } else if (incremental) {
    base = o.all('i').back();
    if (base.find_first_of("@#") == std::string::npos) {
      std::fputs("Warning: incremental source didn't specify type, assuming snapshot. Use '@' or '#' prefix to avoid ambiguity.\n", stderr);
      base = "@" + base;
    }
    if (base[0] == '@' || base[0] == '#') base = snap.substr(0, snap.find('@')) + base;
  }

  Root& root = Root::get();
  root.lockShared();
  State st = root.load();
  if (resume) {
    // The snapshot of the token by its guid (it may have been renamed), the base the same way.
    const std::string what = "cannot resume send: ";
    std::string pool = poolOf(parseName(resumeName).dataset);
    for (auto& [n, d] : st.datasets)
      if (poolOf(n) == pool)
        for (const auto& sn : d.snapshots)
          if (sn.guid == resumeToguid) snap = n + "@" + sn.name;
    if (snap.empty()) {
      ParsedName tn = parseName(resumeName);
      Dataset* td = st.find(tn.dataset);
      if (td && td->findSnapshot(tn.leaf)) fail(what + "'" + resumeName + "' is no longer the same snapshot used in the initial send\n");
      fail(what + "'" + resumeName + "' used in the initial send no longer exists\n");
    }
    if (resumeFromguid) {
      Dataset& sd = *st.find(parseName(snap).dataset);
      for (const auto& sn : sd.snapshots)
        if (sn.guid == resumeFromguid) base = sd.name + "@" + sn.name;
      for (const auto& bm : sd.bookmarks)
        if (base.empty() && bm.guid == resumeFromguid) base = sd.name + "#" + bm.name;
      if (base.empty()) {
        char text[128];
        std::snprintf(text, sizeof text, "incremental source %#llx no longer exists\n", static_cast<unsigned long long>(resumeFromguid));
        fail(what + text);
      }
    }
  }
  std::string problem = nameProblem(snap, kAnyType, false);
  ParsedName pn = parseName(snap);
  if (!problem.empty()) fail("cannot open '" + snap + "': " + problem + "\n");
  Dataset* ds = st.find(pn.dataset);
  if (!ds || (pn.delim == '@' && !ds->findSnapshot(pn.leaf))) fail("cannot open '" + snap + "': dataset does not exist\n");
  if (pn.delim == '#') {
    if (!ds->findBookmark(pn.leaf)) fail("cannot open '" + snap + "': no such pool or dataset\n");
    fail("warning: cannot send '" + snap + "': operation not applicable to datasets of this type\n");
  }
  if (pn.delim == 0) fail("warning: cannot send '" + snap + "': target is busy; if a filesystem, it must not be mounted\n");
  Snapshot& target = *ds->findSnapshot(pn.leaf);

  Content targetContent = snapshotContent(target);
  Content baseContent;
  uint64_t fromguid = 0;
  if (incremental) {
    ParsedName bn = parseName(base);
    std::string notEarlier = "warning: cannot send '" + snap + "': not an earlier snapshot from the same fs\n";
    if (bn.delim == '@') {
      std::string bp = nameProblem(base, kSnapshot, false);
      if (!bp.empty()) fail("cannot open '" + base + "': " + bp + "\n");
      Dataset* bds = st.find(bn.dataset);
      if (!bds || !bds->findSnapshot(bn.leaf)) fail("cannot open '" + base + "': dataset does not exist\n");
      Snapshot& b = *bds->findSnapshot(bn.leaf);
      if (bn.dataset != pn.dataset || b.createtxg >= target.createtxg) fail(notEarlier);
      baseContent = snapshotContent(b);
      fromguid = b.guid;
    } else {
      Dataset* bds = st.find(bn.dataset);
      Bookmark* b = bds ? bds->findBookmark(bn.leaf) : nullptr;
      if (!nameProblem(base, kBookmark, false).empty() || !b)
        fail("warning: cannot send '" + snap + "': incremental source (" + base + ") does not exist\n");
      if (bn.dataset != pn.dataset || b->createtxg >= target.createtxg) fail(notEarlier);
      baseContent = bookmarkContent(*b);
      fromguid = b->guid;
    }
  }

  // An encrypted filesystem goes raw (its sealed records) with -w, in the clear only with its key loaded.
  const bool encrypted = !ds->encryption.empty();
  const bool raw = rawok && encrypted;
  if (encrypted && !raw && !keyLoaded(st, *ds)) fail("warning: cannot send '" + snap + "': dataset key must be loaded\n");
  if (!raw && (targetContent.sealedOnly || (incremental && baseContent.sealedOnly)))
    fail("zfs (stand-in): cannot send '" + snap + "' in the clear from '" + base + "', which it keeps only sealed\n");
  if (rawok && !encrypted) embedok = true;  // -w of a filesystem that is not encrypted is a compressed, embedded stream
  std::vector<PlanItem> plan;
  if (raw) {
    RawIndex to = readRawIndex(root.rawDir(target.storeId) + "/index.json"), from;
    if (incremental) {
      ParsedName bn = parseName(base);
      Dataset& bds = *st.find(bn.dataset);
      if (bn.delim == '@') from = readRawIndex(root.rawDir(bds.findSnapshot(bn.leaf)->storeId) + "/index.json");
      else from = readRawIndex(root.markRawFile(bds.findBookmark(bn.leaf)->storeId));
    }
    plan = planRaw(to, incremental ? &from : nullptr, root.rawDir(target.storeId));
  } else {
    plan = planSend(targetContent, incremental ? &baseContent : nullptr, root.snapTree(target.storeId));
  }
  Begin b;
  b.creation = target.creation;
  b.toguid = target.guid;
  b.fromguid = fromguid;
  b.toname = snap;
  // The flags a real send sets for these options; the stand-in never compresses or embeds a block, so
  // they change nothing else.
  uint64_t features = 0;
  if (compressok) features |= kFeatureCompressed | kFeatureLz4;
  if (embedok && !raw) features |= kFeatureEmbedData | kFeatureLz4;
  if (raw) features |= kFeatureRaw;
  for (const auto& it : plan)
    if (!it.freeCount && (raw ? it.slots > 1 : dnodeSlots(kBonusFixed + it.bonus.path.size() + it.bonus.target.size()) > 1))
      features |= kFeatureLargeDnode;
  Nvlist beginNv;
  if (raw) beginNv.addList("crypt_keydata", cryptKeydata(*encryptionRoot(st, *ds)));
  if (resume) {
    // What arrived is left out: every step below the resume object, and that object's data below the
    // offset (it is described again, then its blocks go on from there).
    features |= kFeatureResuming;
    Nvlist nv;
    nv.addUint64("resume_object", resumeObj);
    nv.addUint64("resume_offset", resumeOff);
    for (const auto& p : beginNv.pairs())
      if (p.type == Nvlist::kNvlist) nv.addList(p.name, p.nested[0]);
    beginNv = nv;
    std::vector<PlanItem> rest;
    for (auto& it : plan) {
      if (it.obj < resumeObj) continue;
      if (it.obj == resumeObj && !it.freeCount) it.fromOffset = resumeOff;
      rest.push_back(it);
    }
    plan = rest;
  }
  if (!beginNv.pairs().empty()) b.payload = beginNv.pack();
  b.versioninfo = versionInfo(features);
  uint64_t size = planBytes(plan, b.payload.size());
  if (verbose) {
    std::string text;
    if (parsable) {
      text = incremental ? "incremental\t" + base + "\t" + snap + "\t" + u64s(size) + "\n" : "full\t" + snap + "\t" + u64s(size) + "\n";
      text += "size\t" + u64s(size) + "\n";
    } else {
      text = incremental ? "send from " + base + " to " + snap + " estimated size is " + humanSize(size) + "\n"
                         : "full send of " + snap + " estimated size is " + humanSize(size) + "\n";
      text += "total estimated size is " + humanSize(size) + "\n";
    }
    std::fputs(text.c_str(), dry ? stdout : stderr);
  }
  if (dry) return 0;

  // Snapshot files never change once written; holding them open lets us stream without the lock,
  // so that a receiving stand-in on the other end of a pipe can take it.
  std::vector<std::unique_ptr<OpenFile>> files;
  for (const auto& item : plan) {
    auto f = std::make_unique<OpenFile>();
    if (!item.source.empty()) {
      f->fd = ::open(item.source.c_str(), O_RDONLY | O_CLOEXEC);
      if (f->fd < 0) fail("warning: cannot send '" + snap + "': I/O error\n");
    }
    files.push_back(std::move(f));
  }
  root.unlock();

  growPipe(STDOUT_FILENO);
  StreamWriter w(STDOUT_FILENO, snap);
  Record begin = encodeBegin(b);
  w.record(begin);
  w.payload(b.payload.data(), b.payload.size());
  Sender sender(w, target.guid);
  for (size_t i = 0; i < plan.size(); i++) {
    if (plan[i].freeCount)
      sender.freeObjects(plan[i].obj, plan[i].freeCount);
    else if (!plan[i].rawFile.empty())
      sender.stored(plan[i]);
    else
      sender.object(plan[i], files[i]->fd);
  }
  sender.end();
  return 0;
}

// ---- receive ------------------------------------------------------------

namespace {

enum class Action { kCreate, kReplace, kIncremental, kSkip };

struct Request {
  std::string fs, snap;  // where the snapshot goes
  bool full = true, force = false, createParents = false;
  bool resuming = false;  // a stream that continues a partial receive
  uint64_t fromguid = 0, toguid = 0;
  uint64_t resumeObject = 0, resumeOffset = 0;
  bool raw = false;        // a raw stream of an encrypted filesystem
  uint64_t keyGuid = 0;    // the key it is sealed with
  std::string prefix;  // "cannot receive new filesystem stream" / "... incremental stream"
};

struct Decision {
  Action action = Action::kCreate;
  uint64_t baseGuid = 0;
};

[[noreturn]] void partialState(const Request& r) {
  fail(r.prefix + ": destination " + r.fs + " contains partially-complete state from \"zfs receive -s\".\n");
}

// A resuming stream must continue the partial receive of the target exactly where it stopped.
void checkResume(State& st, const Request& r) {
  Dataset* ds = st.find(r.fs);
  if (!ds) fail(r.prefix + ": destination '" + r.fs + "' does not exist\n");
  const PartialRecv* p = ds->recv ? &*ds->recv : nullptr;
  if (!p || p->toguid != r.toguid || p->fromguid != r.fromguid || p->object != r.resumeObject ||
      p->offset != r.resumeOffset)
    fail(r.prefix + ": invalid backup stream\n");
  if (r.full && !p->newfs && !r.force)
    fail(r.prefix + ": Resuming recv on existing destination '" + r.fs + "'\nmust specify -F to overwrite it\n");
}

// The real order of checks; throws the real messages.
Decision decide(State& st, const Request& r) {
  Decision d;
  Dataset* ds = st.find(r.fs);
  if (r.resuming) checkResume(st, r);
  if (r.full) {
    if (ds && r.resuming && ds->recv->newfs) {
      d.action = Action::kCreate;  // the partial receive made it; it becomes whole now
      return d;
    }
    if (ds) {
      if (!r.force) fail(r.prefix + ": destination '" + r.fs + "' exists\nmust specify -F to overwrite it\n");
      if (!ds->encryption.empty() || r.raw)
        fail(r.prefix + ": zfs receive -F cannot be used to destroy an encrypted filesystem or overwrite an "
                        "unencrypted one with an encrypted one\n");
      if (ds->recv && !r.resuming) partialState(r);
      if (!ds->snapshots.empty())
        fail(r.prefix + ": destination has snapshots (eg. " + r.fs + "@" + ds->snapshots.front().name +
             ")\nmust destroy them to overwrite it\n");
      d.action = Action::kReplace;
      return d;
    }
    if (r.fs.find('/') == std::string::npos) fail(r.prefix + ": destination '" + r.fs + "' does not exist\n");
    std::string parent = parentOf(r.fs);
    if (!st.find(parent)) {
      if (!r.createParents || !st.find(poolOf(r.fs)))
        fail("cannot open '" + parent + "': dataset does not exist\n" + r.prefix + ": unable to restore to destination\n");
    }
    // A stream in the clear below an encrypted filesystem is sealed with that one's key.
    Dataset* pd = st.find(parent);
    if (!r.raw && pd && !pd->encryption.empty() && !keyLoaded(st, *pd)) fail(r.prefix + ": inherited key must be loaded\n");
    d.action = Action::kCreate;
    return d;
  }
  if (!ds) fail(r.prefix + ": destination '" + r.fs + "' does not exist\n");
  if (ds->findSnapshot(r.snap)) {
    for (const auto& s : ds->snapshots)
      if (s.guid == r.toguid) {
        d.action = Action::kSkip;
        return d;
      }
    fail("cannot restore to " + r.fs + "@" + r.snap + ": destination already exists\n");
  }
  if (ds->recv && !r.resuming) partialState(r);
  if (r.raw && ds->encryption.empty())
    fail(r.prefix + ": cannot perform raw receive on top of existing unencrypted dataset\n");
  if (r.raw) {
    // Only onto a filesystem received raw with the same key can sealed records be stored as they come.
    Dataset* root = encryptionRoot(st, *ds);
    if (!ds->receivedRaw || !root || !root->crypt || root->crypt->keyGuid != r.keyGuid)
      fail(r.prefix + ": invalid backup stream\n");
  }
  if (!r.raw && !ds->encryption.empty() && !keyLoaded(st, *ds)) fail(r.prefix + ": inherited key must be loaded\n");
  size_t base = ds->snapshots.size();
  for (size_t i = ds->snapshots.size(); i-- > 0;)
    if (ds->snapshots[i].guid == r.fromguid) {
      base = i;
      break;
    }
  if (base == ds->snapshots.size())
    fail(r.prefix + ": most recent snapshot of " + r.fs + " does not\nmatch incremental source\n");
  if (!r.force) {
    Content baseContent = snapshotContent(ds->snapshots[base]);
    bool modified = !headContent(st, *ds).sameAs(baseContent);
    for (size_t i = base + 1; i < ds->snapshots.size() && !modified; i++)
      modified = !snapshotContent(ds->snapshots[i]).sameAs(baseContent);
    if (modified) fail(r.prefix + ": destination " + r.fs + " has been modified\nsince most recent snapshot\n");
  }
  d.action = Action::kIncremental;
  d.baseGuid = r.fromguid;
  return d;
}

// Removes a receive's staging folder unless it was committed or kept.
struct Staging {
  // Empty until cmdReceive has chosen the folder, so an earlier failure removes nothing.
  std::string dir;
  bool keep = false;
  ~Staging() {
    if (!keep && !dir.empty()) removeAll(dir);
  }
};

void cleanStaleStaging(const std::string& base) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    std::string n = e.path().filename().string();
    int pid = std::atoi(n.c_str());
    // Folder names begin with the pid of their receive: from `4711-x` atoi reads 4711. Names
    // without a number give 0 and are left alone. ESRCH is tested because kill also fails, with
    // another error, for a live process of a different user.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) removeAll(e.path().string());
  }
}

// Where a stream would resume: everything below `object`, and that object's data below `offset`,
// arrived and checked; `bytes` of stream did.
struct Progress {
  uint64_t object = 0, offset = 0, bytes = 0;
};

// Every record after BEGIN up to END. Each header's checksum is checked before its lengths are
// trusted, and a record is applied only once the header after it has arrived intact, which shows its
// payload did too (as the real receiver does): a stream cut or damaged anywhere leaves exactly the
// records before the damage applied, and `progress` says where a resumed stream must start.
void readBody(StreamReader& in, Builder& b, const Begin& begin, Progress& progress) {
  struct Pending {
    uint32_t type = UINT32_MAX;
    Record r;
    Bonus bonus;
    bool invalid = false;
    bool hasData = false;
    std::vector<unsigned char> data;
  } pending;
  std::vector<unsigned char> bonus;
  const uint64_t startBytes = progress.bytes, startAt = in.bytes();
  for (;;) {
    uint64_t before[4];
    uint64_t at = in.bytes();
    Record r = in.next(before);
    if (pending.invalid) throw StreamFault{"invalid backup stream"};
    const Record& p = pending.r;
    switch (pending.type) {
      case kDrrObject:
        b.object(p.u64(off::kObject), pending.bonus, p.u32(off::kBlkSz));
        progress.object = p.u64(off::kObject);
        progress.offset = 0;
        break;
      case kDrrWrite:
        b.write(pending.hasData ? pending.data.data() : nullptr, p.u64(off::kLogicalSize));
        progress.object = p.u64(off::kWriteObject);
        progress.offset = p.u64(off::kWriteOffset) + p.u64(off::kLogicalSize);
        break;
      case kDrrFreeObjects: {
        uint64_t first = p.u64(off::kFirstObj), count = p.u64(off::kNumObjs);
        b.freeObjects(first, count);
        progress.object = count > UINT64_MAX - first ? UINT64_MAX : first + count;
        progress.offset = 0;
        break;
      }
      default: break;  // FREE: a file's content ends where its last block does
    }
    if (pending.type != UINT32_MAX) progress.bytes = startBytes + (at - startAt);
    pending = Pending{};
    uint64_t payload = 0;
    if (!payloadLength(r, payload) || payload > kMaxPayload) throw StreamFault{"invalid backup stream"};
    pending.type = r.type();
    pending.r = r;
    switch (r.type()) {
      case kDrrEnd:
        b.finish();
        if (std::memcmp(before, r.b + off::kEndChecksum, 32) != 0) throw StreamFault{"checksum mismatch"};
        if (r.u64(off::kEndToguid) != begin.toguid) throw StreamFault{"invalid backup stream"};
        return;
      case kDrrObject: {
        bonus.resize(static_cast<size_t>(payload));
        in.readExact(bonus.data(), bonus.size());
        uint32_t len = r.u32(off::kBonusLen);
        // What is wrong in a payload is told once the next header shows the payload arrived intact, so
        // a damaged payload reads as the checksum mismatch it is.
        pending.invalid = r.u32(off::kRawBonusLen) || len > payload || !decodeBonus(bonus.data(), len, pending.bonus) ||
                          !b.pathOk(pending.bonus);
        break;
      }
      case kDrrWrite:
        if (r.u8(off::kCompressionType)) throw StreamFault{"invalid backup stream"};
        b.checkWrite(r.u64(off::kWriteObject), r.u64(off::kWriteOffset), r.u64(off::kLogicalSize), payload);
        if (b.writingGenerated()) {
          in.skip(payload);
        } else {
          pending.hasData = true;
          pending.data.resize(static_cast<size_t>(payload));
          in.readExact(pending.data.data(), pending.data.size());
        }
        break;
      case kDrrFree:
      case kDrrFreeObjects: break;
      default: throw StreamFault{"invalid backup stream"};
    }
  }
}

// Stores a raw stream's sealed records object by object, as they come, in a sealed form (started
// from the base's, linked). Nothing is unsealed: the key may not be there.
class RawBuilder {
 public:
  RawBuilder(std::string dir, RawIndex start) : dir_(std::move(dir)), idx_(std::move(start)) {}
  ~RawBuilder() { abandon(); }

  bool open() const { return file_ != nullptr; }
  uint64_t current() const { return obj_; }
  bool described() const { return described_; }

  // An object starts with its OBJECT_RANGE; the one before it is complete. Returns that one (0: none).
  uint64_t begin(uint64_t obj) {
    uint64_t done = finish();
    if (obj == 0) invalid();
    obj_ = obj;
    file_ = std::make_unique<SealedFile>(part());
    described_ = false;
    bytes_ = 0;
    end_ = 0;
    slots_ = 1;
    return done;
  }
  void header(const Record& r) {
    Record c = r;
    std::memset(c.b + kChecksumAt, 0, kRecordSize - kChecksumAt);
    if (size_t at = toguidOffset(c.type())) c.put64(at, 0);
    file_->put(c.b, kRecordSize);
    if (r.type() == kDrrObject) {
      described_ = true;
      slots_ = r.u8(off::kDnSlots);
    }
    if (r.type() == kDrrWrite) {
      bytes_ += r.u64(off::kLogicalSize);
      end_ = r.u64(off::kWriteOffset) + r.u64(off::kLogicalSize);
    }
  }
  void payload(const unsigned char* p, size_t n) { file_->put(p, n); }
  uint64_t blocksEnd() const { return end_; }

  // Ends the object being stored (it must have been described); returns its number (0: none open).
  uint64_t finish() {
    if (!file_) return 0;
    if (!described_) invalid();
    std::string digest = file_->close();
    file_.reset();
    if (::rename(part().c_str(), rawObjectFile(dir_, obj_).c_str()) != 0) throw StreamFault{std::strerror(errno)};
    idx_[obj_] = RawEntry{bytes_, digest, slots_};
    return obj_;
  }
  void abandon() {
    if (!file_) return;
    file_.reset();
    ::unlink(part().c_str());
  }
  void freeObjects(uint64_t first, uint64_t count) {
    finish();
    uint64_t end = count > UINT64_MAX - first ? UINT64_MAX : first + count;
    for (auto it = idx_.lower_bound(first); it != idx_.end() && it->first < end;) {
      ::unlink(rawObjectFile(dir_, it->first).c_str());
      it = idx_.erase(it);
    }
  }
  const RawIndex& index() const { return idx_; }

 private:
  [[noreturn]] static void invalid() { throw StreamFault{"invalid backup stream"}; }
  std::string part() const { return rawObjectFile(dir_, obj_) + ".part"; }

  std::string dir_;
  RawIndex idx_;
  std::unique_ptr<SealedFile> file_;
  uint64_t obj_ = 0, bytes_ = 0, end_ = 0;
  unsigned slots_ = 1;
  bool described_ = false;
};

// A raw stream's records after BEGIN up to END, checked as readBody() checks them. An object counts
// as arrived once the header after its last record has arrived intact; a resumed raw stream sends the
// object it stopped in again from its start.
void readRawBody(StreamReader& in, RawBuilder& b, const Begin& begin, Progress& progress) {
  const uint64_t startBytes = progress.bytes, startAt = in.bytes();
  bool pendingFree = false;
  uint64_t freeFirst = 0, freeCount = 0;
  auto arrived = [&](uint64_t next, uint64_t at) {
    progress.object = next;
    progress.offset = 0;
    progress.bytes = startBytes + (at - startAt);
  };
  for (;;) {
    uint64_t before[4];
    uint64_t at = in.bytes();
    Record r = in.next(before);
    if (pendingFree) {
      b.freeObjects(freeFirst, freeCount);
      arrived(freeCount > UINT64_MAX - freeFirst ? UINT64_MAX : freeFirst + freeCount, at);
      pendingFree = false;
    }
    uint64_t payload = 0;
    if (!payloadLength(r, payload) || payload > kMaxPayload) throw StreamFault{"invalid backup stream"};
    auto intoFile = [&] {
      b.header(r);
      in.consume(payload, [&](const unsigned char* d, size_t n) { b.payload(d, n); });
    };
    switch (r.type()) {
      case kDrrObjectRange:
        if (uint64_t done = b.begin(r.u64(off::kRangeFirstObj))) arrived(done + 1, at);
        intoFile();
        break;
      case kDrrObject:
        if (!b.open() || b.described() || r.u64(off::kObject) != b.current() || r.u32(off::kRawBonusLen) == 0)
          throw StreamFault{"invalid backup stream"};
        intoFile();
        break;
      case kDrrFree:
        if (!b.open() || !b.described() || r.u64(off::kFreeObject) != b.current()) throw StreamFault{"invalid backup stream"};
        intoFile();
        break;
      case kDrrWrite:
        if (!b.open() || !b.described() || r.u64(off::kWriteObject) != b.current() || !r.u8(off::kCompressionType) ||
            r.u64(off::kWriteOffset) < b.blocksEnd())
          throw StreamFault{"invalid backup stream"};
        intoFile();
        break;
      case kDrrFreeObjects:
        if (uint64_t done = b.finish()) arrived(done + 1, at);
        pendingFree = true;
        freeFirst = r.u64(off::kFirstObj);
        freeCount = r.u64(off::kNumObjs);
        break;
      case kDrrEnd:
        if (uint64_t done = b.finish()) arrived(done + 1, at);
        if (std::memcmp(before, r.b + off::kEndChecksum, 32) != 0) throw StreamFault{"checksum mismatch"};
        if (r.u64(off::kEndToguid) != begin.toguid) throw StreamFault{"invalid backup stream"};
        return;
      default: throw StreamFault{"invalid backup stream"};
    }
  }
}

// The key object a raw stream brings: the new encryption root's, when it creates one.
bool cryptFromKeydata(const Nvlist& nv, Crypt& c, std::string& suite) {
  uint64_t number = 0, guid = 0, format = 0, salt = 0, iters = 0;
  std::string master, hmac, iv, mac;
  if (!nv.uint64("DSL_CRYPTO_SUITE", number) || !nv.uint64("DSL_CRYPTO_GUID", guid) ||
      !nv.bytes("DSL_CRYPTO_MASTER_KEY_1", master) || !nv.bytes("DSL_CRYPTO_HMAC_KEY_1", hmac) ||
      !nv.bytes("DSL_CRYPTO_IV", iv) || !nv.bytes("DSL_CRYPTO_MAC", mac) || !nv.uint64("keyformat", format) ||
      !nv.uint64("pbkdf2salt", salt) || !nv.uint64("pbkdf2iters", iters))
    return false;
  suite.clear();
  for (const auto& [name, n] : suiteNumbers())
    if (n == number) suite = name;
  if (suite.empty() || master.size() != 32 || hmac.size() != 64 || iv.size() != 12 || mac.size() != 16 ||
      keyformatName(format) == "none")
    return false;
  c = Crypt{};
  c.keyformat = keyformatName(format);
  c.keylocation = "prompt";
  c.iters = iters;
  c.salt = salt;
  c.keyGuid = guid;
  c.wrapped = toHex(master + hmac);
  c.iv = toHex(iv);
  c.mac = toHex(mac);
  return true;
}

// A filesystem a receive creates: a raw stream makes it an encryption root with the stream's key
// (its key not loaded, keylocation prompt); a stream in the clear below an encrypted filesystem puts it
// under that one's encryption root.
void joinEncryption(State& st, Dataset& ds, bool raw, const Crypt& c, const std::string& suite) {
  if (raw) {
    ds.encryption = suite;
    ds.encroot = ds.name;
    ds.crypt = c;
    ds.receivedRaw = true;
    return;
  }
  Dataset* parent = st.find(parentOf(ds.name));
  if (parent && !parent->encryption.empty()) {
    ds.encryption = parent->encryption;
    ds.encroot = parent->encroot;
  }
}

std::string rateText(uint64_t bytes, double secs) {
  char buf[128];
  // Zero elapsed time would divide by zero, so the byte count itself serves as the rate.
  double rate = secs > 0 ? static_cast<double>(bytes) / secs : static_cast<double>(bytes);
  std::snprintf(buf, sizeof buf, "received %s stream in %.2f seconds (%s/sec)\n", humanSize(bytes).c_str(), secs,
                humanSize(static_cast<uint64_t>(rate)).c_str());
  return buf;
}

// Keeps a pruned tree of exactly the manifest and the object being written (a resumed receive that was
// killed may have left more).
void pruneTree(const std::string& tree, const Manifest& keep, const std::string& openPath) {
  Manifest there = scanTree(tree, {});
  std::vector<std::string> extra;
  for (const auto& [p, e] : there) {
    auto it = keep.find(p);
    if ((it == keep.end() || it->second.kind != e.kind) && p != openPath) extra.push_back(p);
  }
  for (const auto& p : extra) removeAll(tree + "/" + p);
}

}  // namespace

int cmdReceive(const std::vector<std::string>& args) {
  Options o = parseOptions("receive", args, "vMnsFhuAdeo:x:c");
  if (o.has('c')) fail("zfs (stand-in): receive option -c is not supported\n", 2);
  if (o.operands.empty()) usageFail("receive", "missing snapshot argument\n");
  if (o.operands.size() > 1) usageFail("receive", "too many arguments\n");
  if (o.has('d') && o.has('e')) usageFail("receive", "-d and -e cannot be specified together\n");
  std::string target = o.operands[0];
  Root& root = Root::get();
  if (o.has('A')) {
    // Discards a partial receive: a filesystem it created goes with it.
    root.lockExclusive();
    State st = root.load();
    Dataset* ds = st.find(target);
    if (!ds) usageFail("receive", "cannot open '" + target + "': dataset does not exist\n");
    if (!ds->recv) fail("'" + target + "' does not have any resumable receive state to abort\n");
    bool created = ds->recv->newfs;
    dropPartial(*ds);
    if (created) {
      removeAll(root.dataDir(target));
      st.datasets.erase(target);
    }
    root.save(st);
    return 0;
  }
  std::map<std::string, std::string> setProps;
  std::set<std::string> seen;
  for (const auto& kv : o.all('o')) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) usageFail("receive", "missing '=' for property=value argument\n");
    std::string k = kv.substr(0, eq);
    if (!seen.insert(k).second) usageFail("receive", "property '" + k + "' specified multiple times\n");
    setProps[k] = kv.substr(eq + 1);
  }
  for (const auto& k : o.all('x'))
    if (!seen.insert(k).second) usageFail("receive", "property '" + k + "' specified multiple times\n");
  bool dry = o.has('n'), verbose = o.has('v');
  if (isatty(STDIN_FILENO))
    fail("Error: Backup stream can not be read from a terminal.\nYou must redirect standard input.\n");
  if ((o.has('d') || o.has('e')) && target.find('@') != std::string::npos)
    fail("cannot receive: invalid argument - snapshot not allowed with " + std::string(o.has('d') ? "-d" : "-e") + "\n");

  auto started = std::chrono::steady_clock::now();
  growPipe(STDIN_FILENO);
  StreamReader in(STDIN_FILENO);
  Record first;
  if (in.readUpTo(first.b, kRecordSize) != kRecordSize) fail("cannot receive: failed to read from stream\n");
  Begin begin = decodeBegin(first);
  if (first.type() != kDrrBegin || begin.magic != kMagic) fail("cannot receive: invalid stream (bad magic number)\n");
  if (begin.toname.find('@') == std::string::npos) fail("cannot receive: invalid stream (bad snapshot name)\n");
  uint64_t features = begin.features();
  if ((begin.versioninfo & 3) != 1 || (features & ~kFeaturesKnown)) {
    char text[160];
    std::snprintf(text, sizeof text, "cannot receive: stream has unsupported feature, feature flags = %llx (unknown flags = %llx)\n",
                  static_cast<unsigned long long>(features), static_cast<unsigned long long>(features & ~kFeaturesKnown));
    fail(text);
  }

  Request r;
  r.full = begin.fromguid == 0;
  r.force = o.has('F');
  r.fromguid = begin.fromguid;
  r.toguid = begin.toguid;
  r.prefix = r.full ? "cannot receive new filesystem stream" : "cannot receive incremental stream";
  ParsedName sent = parseName(begin.toname);
  if (o.has('d') || o.has('e')) {
    std::string tail = sent.dataset;
    if (o.has('e')) tail = tail.substr(tail.rfind('/') == std::string::npos ? 0 : tail.rfind('/') + 1);
    else tail = tail.find('/') == std::string::npos ? "" : tail.substr(tail.find('/') + 1);
    r.fs = tail.empty() ? target : target + "/" + tail;
    r.snap = sent.leaf;
    r.createParents = o.has('d');
  } else {
    size_t at = target.find('@');
    r.fs = target.substr(0, at);
    r.snap = at == std::string::npos ? sent.leaf : target.substr(at + 1);
  }
  std::string full = r.fs + "@" + r.snap;
  if (!nameProblem(full, kSnapshot, true).empty()) fail(r.prefix + ": invalid name\n");
  for (const auto& [k, v] : setProps) {
    if ((!knownNativeProperty(k) && !validUserProperty(k)) || readOnlyProperty(k) || k == "standin:synthetic")
      fail("cannot receive: invalid property '" + k + "'\n");
    if (validUserProperty(k) && !userPropertyProblem(k, v).empty()) fail("cannot receive: " + userPropertyProblem(k, v) + "\n");
  }
  for (const auto& k : o.all('x'))
    if (!knownNativeProperty(k) && !validUserProperty(k)) fail("cannot receive: invalid property '" + k + "'\n");

  // The BEGIN payload: a resuming stream says there where it continues.
  try {
    if (first.payloadLen()) {
      if (first.payloadLen() > kMaxPayload) throw StreamFault{"invalid backup stream"};
      begin.payload.resize(first.payloadLen());
      in.readExact(begin.payload.data(), begin.payload.size());
    }
  } catch (const StreamFault& f) {
    fail(r.prefix + ": " + f.what + "\n");
  }
  // The BEGIN payload: where a resuming stream continues, the key a raw stream is sealed with.
  Nvlist beginNv;
  if (!begin.payload.empty() && !Nvlist::unpack(begin.payload, beginNv)) fail(r.prefix + ": invalid backup stream\n");
  if (features & kFeatureResuming) {
    if (!beginNv.uint64("resume_object", r.resumeObject) || !beginNv.uint64("resume_offset", r.resumeOffset))
      fail(r.prefix + ": invalid backup stream\n");
    r.resuming = true;
  }
  Crypt streamCrypt;
  std::string streamSuite;
  if (features & kFeatureRaw) {
    const Nvlist* keydata = beginNv.list("crypt_keydata");
    if (!keydata || !cryptFromKeydata(*keydata, streamCrypt, streamSuite)) fail(r.prefix + ": invalid backup stream\n");
    r.raw = true;
    r.keyGuid = streamCrypt.keyGuid;
  }

  if ((o.has('d') || o.has('e'))) {
    root.lockShared();
    State st = root.load();
    if (!st.find(target)) fail("cannot receive: specified fs (" + target + ") does not exist\n");
    root.unlock();
  }

  // Check the destination before reading the body, as the real tool does, then read without the lock.
  Staging staging;
  std::string storeId = std::to_string(getpid()) + "-" + randomId();
  std::string tree, rawDir;
  Content start;
  RawIndex rawStart;
  OpenObject resumeFrom;
  Progress progress;
  progress.bytes = kRecordSize + begin.payload.size();
  bool newfs = false;
  Content baseContent;  // what an incremental starts from, with its sealed form in baseRaw
  std::string baseRaw;
  {
    root.lockExclusive();
    State st = root.load();
    Decision d = decide(st, r);
    if (verbose)
      std::printf("%s %s stream of %s into %s\n", dry ? "would receive" : "receiving", r.full ? "full" : "incremental",
                  begin.toname.c_str(), full.c_str());
    if (d.action == Action::kSkip || dry) {
      root.unlock();
      if (d.action == Action::kSkip && verbose) std::printf("snap %s already exists; ignoring\n", full.c_str());
      in.drain();
      return 0;
    }
    newfs = d.action == Action::kCreate;
    if (d.action == Action::kIncremental) {
      Dataset* ds = st.find(r.fs);
      for (const auto& s : ds->snapshots)
        if (s.guid == d.baseGuid) {
          baseContent = snapshotContent(s);
          if (s.raw) baseRaw = root.rawDir(s.storeId);
          if (!r.resuming && !r.raw && !s.synthetic) {
            staging.dir = root.stagingBase() + "/" + storeId;
            linkTree(root.snapTree(s.storeId), staging.dir + "/tree");
          }
          if (!r.resuming && r.raw) {
            staging.dir = root.stagingBase() + "/" + storeId;
            linkRaw(baseRaw, staging.dir + "/raw");
            rawStart = readRawIndex(baseRaw + "/index.json");
          }
          if (!r.raw) start = baseContent;
          break;
        }
    }
    if (r.resuming) {
      // Built on in the partial receive's own folder.
      const PartialRecv& p = *st.find(r.fs)->recv;
      storeId = p.storeId;
      staging.dir = root.partialDir(storeId);
      staging.keep = true;
      progress.object = p.object;
      progress.offset = p.offset;
      progress.bytes = p.bytes;
      newfs = p.newfs;
      if (r.raw) {
        rawStart = readRawIndex(staging.dir + "/raw/index.json");
        // A killed resume may have left objects past the position: they come again.
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(staging.dir + "/raw", ec)) {
          std::string n = e.path().filename().string();
          if (n != "index.json" && !rawStart.count(std::strtoull(n.c_str(), nullptr, 10))) removeAll(e.path().string());
        }
      } else {
        start.files = manifestFromJson(readWholeFile(staging.dir + "/manifest.json"));
        start.synthetic = p.synthetic;
        start.synSize = p.synSize;
        start.synSeed = p.synSeed;
        start.synObj = p.synObj;
        resumeFrom.kind = p.openKind;
        resumeFrom.obj = p.openObj;
        resumeFrom.size = p.openSize;
        resumeFrom.blksz = p.openBlksz;
        resumeFrom.seed = p.openSeed;
        resumeFrom.mode = p.openMode;
        resumeFrom.path = p.openPath;
        resumeFrom.next = p.offset;
        pruneTree(staging.dir + "/tree", start.files, p.openKind == 'f' ? p.openPath : "");
      }
    } else {
      cleanStaleStaging(root.stagingBase());
      if (staging.dir.empty()) staging.dir = root.stagingBase() + "/" + storeId;
      std::error_code ec;
      std::filesystem::create_directories(staging.dir + (r.raw ? "/raw" : "/tree"), ec);
    }
    tree = staging.dir + "/tree";
    rawDir = staging.dir + "/raw";
    root.unlock();
  }

  // A partial receive is kept when the stream was cut or damaged, and the receive was asked to be
  // resumable (-s) or continues one already.
  const bool resumable = o.has('s') || r.resuming;
  std::unique_ptr<Builder> builder;
  std::unique_ptr<RawBuilder> rawBuilder;
  if (r.raw) rawBuilder = std::make_unique<RawBuilder>(rawDir, rawStart);
  else builder = std::make_unique<Builder>(tree, start, resumeFrom);
  try {
    if (r.raw) readRawBody(in, *rawBuilder, begin, progress);
    else readBody(in, *builder, begin, progress);
  } catch (const StreamFault& f) {
    bool keepable = f.what == "incomplete stream" || f.what == "checksum mismatch";
    if (!resumable || !keepable) fail(r.prefix + ": " + f.what + "\n");
    Content sofar;
    OpenObject open;
    if (r.raw) {
      rawBuilder->abandon();
      writeRawIndex(rawDir + "/index.json", rawBuilder->index());
      rawBuilder.reset();
    } else {
      sofar = builder->sofar();
      open = builder->suspend();
      builder.reset();
    }
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old);
    root.lockExclusive();
    State st = root.load();
    Dataset* ds = st.find(r.fs);
    bool created = false;
    if (!ds) {
      // A partial receive of a new filesystem makes the filesystem, as the real one does.
      std::vector<std::string> chain;
      for (std::string p = r.fs; !p.empty() && !st.find(p); p = parentOf(p)) chain.push_back(p);
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        Dataset& nd = st.addDataset(*it);
        std::error_code ec;
        std::filesystem::create_directories(root.dataDir(*it), ec);
        nd.mounted = false;
      }
      ds = st.find(r.fs);
      created = true;
      joinEncryption(st, *ds, r.raw, streamCrypt, streamSuite);
    }
    if (!r.raw && !sofar.synthetic) writeFileAtomic(staging.dir + "/manifest.json", manifestToJson(sofar.files));
    if (!r.resuming) {
      if (::rename(staging.dir.c_str(), root.partialDir(storeId).c_str()) != 0)
        fail(r.prefix + ": " + std::strerror(errno) + "\n");
      staging.keep = true;
    }
    PartialRecv p = ds->recv ? *ds->recv : PartialRecv{};
    if (!r.resuming) {
      p = PartialRecv{};
      p.storeId = storeId;
      p.snap = r.snap;
      p.toguid = begin.toguid;
      p.fromguid = begin.fromguid;
      p.toname = begin.toname;
      p.creation = begin.creation;
      p.features = features & ~kFeatureResuming;
      p.newfs = created;
    }
    p.object = progress.object;
    p.offset = progress.offset;
    p.bytes = progress.bytes;
    p.openKind = open.kind;
    p.openObj = open.obj;
    p.openSize = open.size;
    p.openBlksz = open.blksz;
    p.openSeed = open.seed;
    p.openMode = open.mode;
    p.openPath = open.path;
    p.synthetic = sofar.synthetic;
    p.synSize = sofar.synSize;
    p.synSeed = sofar.synSeed;
    p.synObj = sofar.synObj;
    ds->recv = p;
    root.save(st);
    fail(r.prefix + ": checksum mismatch or incomplete stream.\nPartially received snapshot is saved.\n"
         "A resuming stream can be generated on the sending system by running:\n    zfs send -t " +
         resumeToken(p) + "\n");
  }
  Content result;
  RawIndex rawResult;
  if (r.raw) {
    rawResult = rawBuilder->index();
    rawBuilder.reset();
    writeRawIndex(rawDir + "/index.json", rawResult);
    result = rawContent(rawResult);
  } else {
    result = builder->result();
    builder.reset();
    if (!result.synthetic) writeFileAtomic(staging.dir + "/manifest.json", manifestToJson(result.files));
  }

  // From here the receive is committed; a polite kill must not leave the head half replaced.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  root.lockExclusive();
  State st = root.load();
  Decision d = decide(st, r);
  if (d.action == Action::kSkip) return 0;
  if (d.action == Action::kCreate) {
    std::vector<std::string> chain;
    for (std::string p = r.fs; !p.empty() && !st.find(p); p = parentOf(p)) chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Dataset& nd = st.addDataset(*it);
      std::error_code ec;
      std::filesystem::create_directories(root.dataDir(*it), ec);
      nd.mounted = !o.has('u') && !(r.raw && *it == r.fs);
      if (*it == r.fs) joinEncryption(st, nd, r.raw, streamCrypt, streamSuite);
    }
    // A filesystem received raw cannot be mounted before its key is loaded.
    if (newfs) st.find(r.fs)->mounted = !o.has('u') && !r.raw;
  }
  Dataset& ds = *st.find(r.fs);
  // A stream in the clear into an encrypted filesystem is sealed here, with its loaded key.
  KeyMaterial key;
  const bool loaded = !ds.encryption.empty() && loadedKeys(st, ds, key);
  if (!r.raw && !ds.encryption.empty()) {
    if (!loaded) fail(r.prefix + ": inherited key must be loaded\n");
    sealSnapshot(key, result, tree, rawDir, baseRaw.empty() ? nullptr : &baseContent, baseRaw);
  }
  if (d.action == Action::kIncremental) {
    size_t base = 0;
    for (size_t i = ds.snapshots.size(); i-- > 0;)
      if (ds.snapshots[i].guid == d.baseGuid) {
        base = i;
        break;
      }
    if (r.force)
      while (ds.snapshots.size() > base + 1) destroySnapshot(ds, ds.snapshots.size() - 1);
  }
  std::string storeAs = r.resuming ? randomId() : storeId;
  if (::rename(staging.dir.c_str(), root.snapDir(storeAs).c_str()) != 0)
    fail(r.prefix + ": " + std::strerror(errno) + "\n");
  staging.keep = true;
  ds.recv.reset();  // its folder became the snapshot's
  Snapshot s;
  s.name = r.snap;
  s.guid = begin.toguid;
  s.createtxg = st.nextTxg(poolOf(r.fs));
  s.creation = begin.creation;
  s.objsetid = st.nextObjset++;
  s.storeId = storeAs;
  s.synthetic = result.synthetic;
  s.synSize = result.synSize;
  s.synSeed = result.synSeed;
  s.synObj = result.synObj;
  s.referenced = result.bytes();
  s.raw = !ds.encryption.empty();
  ds.snapshots.push_back(s);
  // The head now holds exactly the received snapshot (for one received raw: in the clear only while
  // its key is loaded).
  std::string data = root.dataDir(r.fs);
  clearDir(data, childDirNames(st, r.fs));
  if (r.raw) {
    objectsTaken(ds, result);
    if (loaded) {
      std::string why = unsealViews(st, ds, key);
      if (!why.empty()) std::fputs(("zfs (stand-in): cannot unseal '" + ds.name + "': " + why + "\n").c_str(), stderr);
    }
  } else {
    ds.synthetic = result.synthetic;
    ds.synSize = result.synSize;
    ds.synSeed = result.synSeed;
    ds.synObj = result.synObj;
    objectsTaken(ds, result);
    // A child dataset keeps its folder even if the stream has an entry of that name.
    if (!result.synthetic) copyTree(root.snapTree(storeAs), data, childDirNames(st, r.fs));
  }
  for (const auto& [k, v] : setProps) ds.props[k] = v;
  auto cm = ds.props.find("canmount");
  if (cm != ds.props.end() && cm->second != "on" && d.action == Action::kCreate) ds.mounted = false;
  root.save(st);
  root.unlock();
  if (verbose) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s", rateText(in.bytes(), secs).c_str());
  }
  return 0;
}

}  // namespace standin
