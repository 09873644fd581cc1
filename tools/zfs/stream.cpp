// `zfs send` and `zfs receive`: the stream format, its writer and its checking reader.
#include <fcntl.h>
#include <signal.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli.h"

namespace standin {

namespace {

// ---- begin record -------------------------------------------------------

struct Begin {
  uint64_t magic = kMagic;
  // The low two bits hold the header type and the rest the feature flags: 1 is type 1 with flags
  // 0, while 5 is type 1 with flags 1, which cmdReceive refuses.
  uint64_t versioninfo = 1;  // header type 1: a plain substream, no feature flags
  int64_t creation = 0;
  uint32_t objsetType = 2;
  uint32_t flags = 4;
  // A fromguid of 0 marks a full stream. For an incremental one it is the guid that a snapshot at
  // the destination must have.
  uint64_t toguid = 0, fromguid = 0;
  std::string toname;
};

// Lays the fields out at fixed offsets, numbers in host byte order. decodeBegin reads the same
// offsets, so the two must change together. kBeginSize has to be at least 312, because the name
// field starts at 56 and spans 256 bytes.
void encodeBegin(const Begin& b, unsigned char out[kBeginSize]) {
  // Clears the bytes that no field fills, so the caller's uninitialised array does not leak into
  // the stream and its checksum.
  std::memset(out, 0, kBeginSize);
  uint32_t zero = 0;
  std::memcpy(out + 0, &zero, 4);
  std::memcpy(out + 4, &zero, 4);
  std::memcpy(out + 8, &b.magic, 8);
  std::memcpy(out + 16, &b.versioninfo, 8);
  std::memcpy(out + 24, &b.creation, 8);
  std::memcpy(out + 32, &b.objsetType, 4);
  std::memcpy(out + 36, &b.flags, 4);
  std::memcpy(out + 40, &b.toguid, 8);
  std::memcpy(out + 48, &b.fromguid, 8);
  // Copies at most 255 bytes, which leaves the cleared last byte of the field as terminator; a
  // longer name is cut.
  std::memcpy(out + 56, b.toname.data(), std::min<size_t>(b.toname.size(), 255));
}

// Copies the fields without judging them; cmdReceive checks magic, name and version afterwards and
// reads the record type in the first word itself.
void decodeBegin(const unsigned char in[kBeginSize], Begin& b) {
  std::memcpy(&b.magic, in + 8, 8);
  std::memcpy(&b.versioninfo, in + 16, 8);
  std::memcpy(&b.creation, in + 24, 8);
  std::memcpy(&b.objsetType, in + 32, 4);
  std::memcpy(&b.flags, in + 36, 4);
  std::memcpy(&b.toguid, in + 40, 8);
  std::memcpy(&b.fromguid, in + 48, 8);
  const char* name = reinterpret_cast<const char*>(in + 56);
  // strnlen stops at the end of the field, so a name without a terminator yields 256 bytes instead
  // of reading on.
  b.toname.assign(name, strnlen(name, 256));
}

// Rounds up to a multiple of 8: 13 gives 20 & ~7 = 16, and 16 gives 23 & ~7 = 16. Zero stays zero.
uint64_t pad8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Unset and empty both give the default. Text that does not start with a number gives 0, as
// strtoull does.
uint64_t envU64(const char* name, uint64_t dflt) {
  const char* e = std::getenv(name);
  if (!e || !*e) return dflt;
  return std::strtoull(e, nullptr, 10);
}

// Asks for a 1 MiB pipe buffer so that both ends switch less often. The result is ignored because
// the stream works with any pipe size.
void growPipe(int fd) {
  struct stat sb;
  if (fstat(fd, &sb) == 0 && S_ISFIFO(sb.st_mode)) (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
}

// ---- writer -------------------------------------------------------------

class StreamWriter {
 public:
  StreamWriter(int fd, std::string snap) : fd_(fd), snap_(std::move(snap)), buf_(1 << 20) {
    limit_ = envU64("ZFS_STANDIN_SEND_LIMIT", UINT64_MAX);
    delayMs_ = envU64("ZFS_STANDIN_SEND_DELAY_MS", 0);
    // The smaller buffer matches the 64 KiB cap in writeOut, so a delayed send trickles out
    // instead of collecting 1 MiB first.
    if (delayMs_) buf_.resize(64 << 10);
  }

  // All stream bytes pass through here, so the checksum sees them in stream order whether they are
  // still buffered or already written. A block that does not fit first pushes out the older bytes,
  // then goes out directly if it is at least as large as the buffer.
  void raw(const void* p, size_t n) {
    ck_.update(p, n);
    if (len_ + n > buf_.size()) {
      flush();
      if (n >= buf_.size()) {
        writeOut(static_cast<const unsigned char*>(p), n);
        return;
      }
    }
    std::memcpy(buf_.data() + len_, p, n);
    len_ += n;
  }

  // Takes the length of the field just written, not the gap: 13 adds 3 zero bytes, 16 adds none.
  void pad(uint64_t n) {
    static const unsigned char zeros[8] = {0};
    if (pad8(n) != n) raw(zeros, pad8(n) - n);
  }

  // Writes a 24-byte record header, then the 32-byte running checksum of everything before it,
  // this header included. The stored value goes through raw too, so later checksums also cover it.
  // readBody mirrors this order and must change with it.
  void header(uint32_t type, uint32_t mode, uint64_t a, uint64_t b) {
    unsigned char h[24];
    std::memcpy(h, &type, 4);
    std::memcpy(h + 4, &mode, 4);
    std::memcpy(h + 8, &a, 8);
    std::memcpy(h + 16, &b, 8);
    raw(h, 24);
    uint64_t v[4];
    ck_.value(v);
    raw(v, 32);
  }

  // Has to be called after the last record, since no destructor writes what is still buffered.
  void flush() {
    if (len_) writeOut(buf_.data(), len_);
    len_ = 0;
  }

  [[noreturn]] void sendError(const std::string& why) { fail("warning: cannot send '" + snap_ + "': " + why + "\n"); }

 private:
  // Loops because write may take fewer bytes than offered, and counts what was taken. The limit is
  // therefore exact: with a limit of 100000 and 1 MiB to write, the chunk is cut to 100000, and
  // once those are out the next chunk is 0 and the send fails.
  void writeOut(const unsigned char* p, size_t n) {
    while (n) {
      size_t chunk = n;
      if (delayMs_) {
        chunk = std::min<size_t>(chunk, 64 << 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
      }
      if (written_ + chunk > limit_) chunk = static_cast<size_t>(limit_ - written_);
      if (chunk == 0) sendError("Input/output error");
      ssize_t w = ::write(fd_, p, chunk);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) sendError(std::strerror(errno));
      p += w;
      n -= static_cast<size_t>(w);
      written_ += static_cast<uint64_t>(w);
    }
  }

  int fd_;
  std::string snap_;
  std::vector<unsigned char> buf_;
  size_t len_ = 0;
  Fletcher4 ck_;
  uint64_t written_ = 0, limit_ = UINT64_MAX, delayMs_ = 0;
};

// ---- reader -------------------------------------------------------------

// A stream fault; `what` is the description after "cannot receive ... stream: ".
struct StreamFault {
  // StreamFault is not a std::exception and main has no handler for it, so body parsing must stay
  // inside cmdReceive's try block, which adds the prefix and passes the text to fail.
  std::string what;
};

class StreamReader {
 public:
  explicit StreamReader(int fd) : fd_(fd), buf_(1 << 20) {}

  // Reads up to n bytes; returns how many (less only at end of input).
  size_t readUpTo(void* dst, size_t n) {
    unsigned char* out = static_cast<unsigned char*>(dst);
    size_t got = 0;
    while (got < n) {
      // Refills once the buffer is used up, so unread bytes are not overwritten.
      if (pos_ == len_ && !fill()) break;
      size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(out + got, buf_.data() + pos_, take);
      ck_.update(buf_.data() + pos_, take);
      pos_ += take;
      got += take;
    }
    return got;
  }

  // For parts that must be complete. The begin block goes through readUpTo instead, because
  // cmdReceive reports a short one with its own message.
  void readExact(void* dst, size_t n) {
    if (readUpTo(dst, n) != n) throw StreamFault{"incomplete stream"};
  }

  // Passes n bytes to `sink` straight from the buffer.
  template <typename Sink>
  void consume(uint64_t n, Sink&& sink) {
    // The sink gets pieces of whatever size the buffer holds, possibly many for one field, and
    // must finish with each before returning because the next fill overwrites it.
    while (n) {
      if (pos_ == len_ && !fill()) throw StreamFault{"incomplete stream"};
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, len_ - pos_));
      ck_.update(buf_.data() + pos_, take);
      sink(buf_.data() + pos_, take);
      pos_ += take;
      n -= take;
    }
  }

  // The padding is not compared with zero, but it counts toward the checksum as it does in the
  // writer.
  void skipPad(uint64_t n) {
    if (pad8(n) != n) consume(pad8(n) - n, [](const unsigned char*, size_t) {});
  }

  // Reads what is left without looking at it (the real tool skips unwanted streams unchecked too).
  void drain() {
    // Reading to the end lets the sender finish its writes instead of failing on a closed pipe.
    // Buffered data is dropped and the checksum is not updated, so nothing can be parsed
    // afterwards.
    pos_ = len_ = 0;
    while (fill()) pos_ = len_;
  }

  Fletcher4& checksum() { return ck_; }

 private:
  bool fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the input just as end of file does, so callers report both as a short
      // stream.
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  int fd_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0, len_ = 0;
  Fletcher4 ck_;
};

// ---- send ---------------------------------------------------------------

struct OpenFile {
  // The destructor closes this, also when sendError throws midway. Copying the struct would close
  // the same descriptor twice, which is why cmdSend holds it through unique_ptr.
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Works in two phases. Under the shared lock it resolves the names, loads the contents, plans the
// records and opens the files; after unlocking it writes the stream from those descriptors. An
// error in the first phase leaves no stream data on stdout, while a later one cuts the stream
// short, which the reader notices because the end record is absent.
int cmdSend(const std::vector<std::string>& args) {
  Options o = parseOptions("send", args, "nPvi:I:LecwDRpbhsVt:X:S");
  for (char c : std::string("DRpbhstXS"))
    if (o.has(c)) fail(std::string("zfs (stand-in): send option -") + c + " is not supported\n", 2);
  if (o.has('I')) {
    if (o.all('I').back().find('#') != std::string::npos)
      fail("Error: multiple snapshots cannot be sent from a bookmark.\n");
    fail("zfs (stand-in): send option -I is not supported\n", 2);
  }
  if (o.operands.empty()) usageFail("send", "missing snapshot argument\n");
  if (o.operands.size() > 1) usageFail("send", "too many arguments\n");
  bool dry = o.has('n'), parsable = o.has('P'), verbose = o.has('v') || parsable;
  // A dry run is exempt because it prints text, not stream data.
  if (!dry && isatty(STDOUT_FILENO))
    fail("Error: Stream can not be written to a terminal.\nYou must redirect standard output.\n");
  std::string snap = o.operands[0];
  std::string base;
  bool incremental = o.has('i');
  if (incremental) {
    base = o.all('i').back();
    // The source may be given in short form. For snap tank/a@2, `1` becomes `@1` and then
    // `tank/a@1`, and `#b` becomes `tank/a#b`; a full name passes unchanged.
    if (base.find_first_of("@#") == std::string::npos) {
      std::fputs("Warning: incremental source didn't specify type, assuming snapshot. Use '@' or '#' prefix to avoid ambiguity.\n", stderr);
      base = "@" + base;
    }
    if (base[0] == '@' || base[0] == '#') base = snap.substr(0, snap.find('@')) + base;
  }

  Root& root = Root::get();
  root.lockShared();
  State st = root.load();
  std::string why;
  std::string problem = nameProblem(snap, kAnyType, false);
  ParsedName pn = parseName(snap);
  if (!problem.empty()) fail("cannot open '" + snap + "': " + problem + "\n");
  Dataset* ds = st.find(pn.dataset);
  if (!ds || (pn.delim == '@' && !ds->findSnapshot(pn.leaf))) fail("cannot open '" + snap + "': dataset does not exist\n");
  if (pn.delim == '#') {
    if (!ds->findBookmark(pn.leaf)) fail("cannot open '" + snap + "': no such pool or dataset\n");
    fail("warning: cannot send '" + snap + "': operation not applicable to datasets of this type\n");
  }
  // A bare dataset name means the live head, which is refused. Past this line the leaf is known to
  // name an existing snapshot, so the dereference below holds.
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
      // The source must lie in the same dataset and have a strictly smaller createtxg, so a
      // snapshot cannot be its own base.
      if (bn.dataset != pn.dataset || b.createtxg >= target.createtxg) fail(notEarlier);
      baseContent = snapshotContent(b);
      fromguid = b.guid;
    } else {
      Dataset* bds = st.find(bn.dataset);
      Bookmark* b = bds ? bds->findBookmark(bn.leaf) : nullptr;
      if (!nameProblem(base, kBookmark, false).empty() || !b)
        fail("warning: cannot send '" + snap + "': incremental source (" + base + ") does not exist\n");
      if (bn.dataset != pn.dataset || b->createtxg >= target.createtxg) fail(notEarlier);
      // The bookmark supplies the base content itself, so its snapshot is not looked up.
      baseContent = bookmarkContent(*b);
      fromguid = b->guid;
    }
  }

  std::string tree = root.snapTree(target.storeId);
  std::vector<SendItem> plan = planSend(targetContent, incremental ? &baseContent : nullptr, tree);
  uint64_t size = streamSize(plan, targetContent);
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
    // In a real send stdout carries the stream, so this text must go to stderr; a dry run has
    // stdout to itself.
    std::fputs(text.c_str(), dry ? stdout : stderr);
  }
  if (dry) return 0;

  // Snapshot files never change once written; holding them open lets us stream without the lock,
  // so that a receiving stand-in on the other end of a pipe can take it.
  std::vector<std::unique_ptr<OpenFile>> files;
  for (const auto& item : plan) {
    // One entry per plan item, whatever its type, keeps files[i] in step with plan[i]; entries for
    // other record types keep fd -1.
    auto f = std::make_unique<OpenFile>();
    if (item.type == kRecFile) {
      f->fd = ::open(item.source.c_str(), O_RDONLY | O_CLOEXEC);
      if (f->fd < 0) fail("warning: cannot send '" + snap + "': I/O error\n");
    }
    files.push_back(std::move(f));
  }
  root.unlock();

  growPipe(STDOUT_FILENO);
  StreamWriter w(STDOUT_FILENO, snap);
  Begin b;
  b.creation = target.creation;
  b.toguid = target.guid;
  b.fromguid = fromguid;
  b.toname = snap;
  unsigned char begin[kBeginSize];
  encodeBegin(b, begin);
  // The begin block has no checksum of its own; the one stored with the first record header covers
  // it.
  w.raw(begin, kBeginSize);
  std::vector<unsigned char> chunk(1 << 20);
  for (size_t i = 0; i < plan.size(); i++) {
    const SendItem& it = plan[i];
    switch (it.type) {
      case kRecDir:
      case kRecDelete:
        w.header(it.type, it.type == kRecDir ? it.entry.mode : 0, it.path.size(), 0);
        w.raw(it.path.data(), it.path.size());
        w.pad(it.path.size());
        break;
      case kRecSymlink:
        // For a link, entry.hash holds the target text, as Builder::symlink stores it, and the
        // header's second number is the target's length.
        w.header(it.type, 0777, it.path.size(), it.entry.hash.size());
        w.raw(it.path.data(), it.path.size());
        w.pad(it.path.size());
        w.raw(it.entry.hash.data(), it.entry.hash.size());
        w.pad(it.entry.hash.size());
        break;
      case kRecFile: {
        w.header(it.type, it.entry.mode, it.path.size(), it.entry.size);
        w.raw(it.path.data(), it.path.size());
        w.pad(it.path.size());
        uint64_t left = it.entry.size;
        while (left) {
          // The header has already promised entry.size bytes, so no more than that is read, and a
          // file that ends early (n is 0) aborts the send.
          ssize_t n = ::read(files[i]->fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(left, chunk.size())));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) w.sendError("I/O error");
          w.raw(chunk.data(), static_cast<size_t>(n));
          left -= static_cast<uint64_t>(n);
        }
        w.pad(it.entry.size);
        break;
      }
      case kRecReset: w.header(it.type, 0, 0, 0); break;
      case kRecSynthetic: {
        // Here the header's two numbers are seed and size rather than path length and data length.
        // The generated bytes still travel, although readBody keeps just these two values.
        w.header(it.type, 0, targetContent.synSeed, targetContent.synSize);
        SyntheticGen gen(targetContent.synSeed);
        uint64_t left = targetContent.synSize;
        for (uint64_t blk = 0; left; blk++) {
          // chunk receives one generated block at a time, so kBlock must not exceed its 1 MiB. The
          // last block may be shorter.
          size_t n = static_cast<size_t>(std::min<uint64_t>(left, SyntheticGen::kBlock));
          gen.block(blk, chunk.data(), n);
          w.raw(chunk.data(), n);
          left -= n;
        }
        w.pad(targetContent.synSize);
        break;
      }
    }
  }
  // Repeats the guid from the begin block, which readBody compares. The checksum stored here also
  // covers the last record's body, which no earlier one does.
  w.header(kRecEnd, 0, target.guid, 0);
  w.flush();
  return 0;
}

// ---- receive ------------------------------------------------------------

namespace {

// Replace is a full stream over an existing dataset that has no snapshots; Skip means the stream's
// snapshot is already there.
enum class Action { Create, Replace, Incremental, Skip };

struct Request {
  std::string fs, snap;  // where the snapshot goes
  bool full = true, force = false, createParents = false;
  uint64_t fromguid = 0, toguid = 0;
  std::string prefix;  // "cannot receive new filesystem stream" / "... incremental stream"
};

struct Decision {
  Action action = Action::Create;
  uint64_t baseGuid = 0;
};

// The real order of checks; throws the real messages.
Decision decide(State& st, const Request& r) {
  // cmdReceive asks twice, before and after reading the body, because the lock is free in between.
  // The function therefore makes no changes itself and leaves them to the caller.
  Decision d;
  Dataset* ds = st.find(r.fs);
  if (r.full) {
    if (ds) {
      if (!r.force) fail(r.prefix + ": destination '" + r.fs + "' exists\nmust specify -F to overwrite it\n");
      // Force lets a full stream replace a head, but not a dataset that still has snapshots.
      if (!ds->snapshots.empty())
        fail(r.prefix + ": destination has snapshots (eg. " + r.fs + "@" + ds->snapshots.front().name +
             ")\nmust destroy them to overwrite it\n");
      d.action = Action::Replace;
      return d;
    }
    if (r.fs.find('/') == std::string::npos) fail(r.prefix + ": destination '" + r.fs + "' does not exist\n");
    std::string parent = parentOf(r.fs);
    if (!st.find(parent)) {
      // With -d, missing parents are accepted as long as the pool exists; cmdReceive creates them
      // when it commits.
      if (!r.createParents || !st.find(poolOf(r.fs)))
        fail("cannot open '" + parent + "': dataset does not exist\n" + r.prefix + ": unable to restore to destination\n");
    }
    d.action = Action::Create;
    return d;
  }
  if (!ds) fail(r.prefix + ": destination '" + r.fs + "' does not exist\n");
  if (ds->findSnapshot(r.snap)) {
    // The name is taken. If the dataset already holds a snapshot with the stream's guid, the
    // receive becomes a no-op; otherwise it is refused.
    for (const auto& s : ds->snapshots)
      if (s.guid == r.toguid) {
        d.action = Action::Skip;
        return d;
      }
    fail("cannot restore to " + r.fs + "@" + r.snap + ": destination already exists\n");
  }
  // The size stands for "not found". The test i-- > 0 compares before it decrements, so the loop
  // runs from newest to oldest without wrapping the unsigned index.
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
    // Without -F, the head and any snapshots after the base must equal the base in content. Newer
    // snapshots that changed nothing do not block the receive, and they are kept.
    bool modified = !headContent(st, *ds).sameAs(baseContent);
    for (size_t i = base + 1; i < ds->snapshots.size() && !modified; i++)
      modified = !snapshotContent(ds->snapshots[i]).sameAs(baseContent);
    if (modified) fail(r.prefix + ": destination " + r.fs + " has been modified\nsince most recent snapshot\n");
  }
  d.action = Action::Incremental;
  d.baseGuid = r.fromguid;
  return d;
}

// Splits at each slash and refuses components that are not plain names. `a/../b` yields `a`, then
// `..`, and fails; `a//b` and `a/` fail on an empty component. This stops a path from climbing out
// of the tree by name; links are left to parentsOk.
bool safeRelPath(const std::string& p) {
  if (p.empty() || p.size() > 4096 || p[0] == '/' || p.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string c = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Rebuilds the received snapshot in a staging folder, starting from the base's content.
class Builder {
 public:
  // content_ is the record of what is in the tree: parentsOk consults it and cmdReceive writes the
  // manifest from it, so a change to one needs the matching change to the other.
  Builder(std::string tree, Content start) : tree_(std::move(tree)), content_(std::move(start)) {}

  // Whether the parents of `p` are directories of the tree (never a link that leads elsewhere).
  bool parentsOk(const std::string& p) {
    // For a/b/c this looks at a and a/b. An unknown prefix passes, because ensureParents creates
    // it later.
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      auto it = content_.files.find(p.substr(0, slash));
      if (it != content_.files.end() && it->second.kind != 'd') return false;
    }
    return true;
  }

  // Creates missing parents from the top down and records them with mode 0755. Known entries are
  // not examined, so the path must have passed parentsOk first.
  void ensureParents(const std::string& p) {
    for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      std::string dir = p.substr(0, slash);
      if (!content_.files.count(dir)) {
        ::mkdir((tree_ + "/" + dir).c_str(), 0755);
        Entry e;
        e.kind = 'd';
        e.mode = 0755;
        content_.files[dir] = e;
      }
    }
  }

  void remove(const std::string& p) {
    removeAll(tree_ + "/" + p);
    auto it = content_.files.lower_bound(p);
    while (it != content_.files.end() && (it->first == p || it->first.compare(0, p.size() + 1, p + "/") == 0))
      it = content_.files.erase(it);
  }

  void dir(const std::string& p, uint32_t mode) {
    ensureParents(p);
    auto it = content_.files.find(p);
    // A file or link of this name has to go first: mkdir would fail on it, and chmod would then
    // act on the file or on the link's target.
    if (it != content_.files.end() && it->second.kind != 'd') remove(p);
    ::mkdir((tree_ + "/" + p).c_str(), 0755);
    ::chmod((tree_ + "/" + p).c_str(), mode & 07777);
    Entry e;
    e.kind = 'd';
    e.mode = mode & 07777;
    content_.files[p] = e;
  }

  // Keeps the target text in hash and its length in size, the form cmdSend reads back. The target
  // is not checked here; parentsOk refuses later paths that lead through the link.
  void symlink(const std::string& p, const std::string& target) {
    ensureParents(p);
    remove(p);
    if (::symlink(target.c_str(), (tree_ + "/" + p).c_str()) != 0) throw StreamFault{std::strerror(errno)};
    Entry e;
    e.kind = 'l';
    e.mode = 0777;
    e.size = target.size();
    e.hash = target;
    content_.files[p] = e;
  }

  int openFile(const std::string& p) {
    ensureParents(p);
    remove(p);  // never write through a link shared with the base snapshot
    // O_EXCL makes the open fail if the name is still in use. The file stays private at 0600 while
    // data arrives, and readBody sets the final mode.
    int fd = ::open((tree_ + "/" + p).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw StreamFault{std::strerror(errno)};
    return fd;
  }

  // Called after the data is complete. Until then content_ has no entry for the path, because
  // openFile removed the old one.
  void fileDone(const std::string& p, uint32_t mode, uint64_t size, const std::string& hash) {
    Entry e;
    e.kind = 'f';
    e.mode = mode & 07777;
    e.size = size;
    e.hash = hash;
    content_.files[p] = e;
  }

  void reset() {
    clearDir(tree_, {});
    content_ = Content{};
  }

  // Size and seed describe synthetic content fully, so the tree is emptied and gets no files.
  void synthetic(uint64_t size, uint64_t seed) {
    reset();
    content_.synthetic = true;
    content_.synSize = size;
    content_.synSeed = seed;
  }

  const Content& content() const { return content_; }

 private:
  std::string tree_;
  Content content_;
};

// Removes a receive's staging folder unless it was committed.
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

// Applies records until the end record. Each round verifies the checksum before acting on the
// header's type and lengths, and as it covers all earlier bytes it also confirms the previous
// record's body. That body has been applied by then, so the work must happen in a staging folder
// that can be thrown away.
void readBody(StreamReader& in, Builder& b, const Begin& begin) {
  bool pendingInvalid = false;
  std::vector<unsigned char> scratch;
  for (;;) {
    unsigned char h[24];
    in.readExact(h, 24);
    uint64_t expect[4], stored[4];
    // Taken after the header and before the stored checksum, the same point at which
    // StreamWriter::header took its value.
    in.checksum().value(expect);
    in.readExact(stored, 32);
    if (std::memcmp(expect, stored, 32) != 0) throw StreamFault{"checksum mismatch"};
    // A bad path is reported one header late. The checksum has passed by now, so the path was
    // really sent that way; a damaged one gives `checksum mismatch` above instead.
    if (pendingInvalid) throw StreamFault{"invalid backup stream"};
    uint32_t type, mode;
    uint64_t a, bsz;
    std::memcpy(&type, h, 4);
    std::memcpy(&mode, h + 4, 4);
    std::memcpy(&a, h + 8, 8);
    std::memcpy(&bsz, h + 16, 8);
    auto readPath = [&](uint64_t len) {
      // Bounds the length before it is used to allocate the string.
      if (len == 0 || len > 4096) throw StreamFault{"invalid backup stream"};
      std::string p(static_cast<size_t>(len), '\0');
      in.readExact(p.data(), p.size());
      in.skipPad(len);
      if (!safeRelPath(p) || !b.parentsOk(p)) pendingInvalid = true;
      return p;
    };
    switch (type) {
      case kRecEnd:
        if (a != begin.toguid) throw StreamFault{"invalid backup stream"};
        return;
      case kRecDir: {
        std::string p = readPath(a);
        if (!pendingInvalid) b.dir(p, mode);
        break;
      }
      case kRecDelete: {
        std::string p = readPath(a);
        if (!pendingInvalid) b.remove(p);
        break;
      }
      case kRecSymlink: {
        std::string p = readPath(a);
        if (bsz > 4096) throw StreamFault{"invalid backup stream"};
        std::string target(static_cast<size_t>(bsz), '\0');
        in.readExact(target.data(), target.size());
        in.skipPad(bsz);
        if (!pendingInvalid) b.symlink(p, target);
        break;
      }
      case kRecFile: {
        std::string p = readPath(a);
        // The data must still be read past, or the next header would be taken from the middle of
        // it.
        if (pendingInvalid) {
          in.consume(bsz, [](const unsigned char*, size_t) {});
          in.skipPad(bsz);
          break;
        }
        int fd = b.openFile(p);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        std::string writeErr;
        try {
          in.consume(bsz, [&](const unsigned char* d, size_t n) {
            // Has to come before the loop, which advances d and counts n down.
            EVP_DigestUpdate(ctx, d, n);
            // After a write error the rest of the file's data is still consumed but no longer
            // written; the error is thrown once the descriptor and digest context are released.
            while (n && writeErr.empty()) {
              ssize_t w = ::write(fd, d, n);
              if (w < 0 && errno == EINTR) continue;
              if (w < 0) {
                writeErr = errno == ENOSPC ? "out of space" : std::strerror(errno);
                break;
              }
              d += w;
              n -= static_cast<size_t>(w);
            }
          });
        } catch (...) {
          ::close(fd);
          EVP_MD_CTX_free(ctx);
          throw;
        }
        // fchmod sets the mode exactly, whereas a mode given to open would be reduced by the
        // umask.
        fchmod(fd, mode & 07777);
        ::close(fd);
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        EVP_MD_CTX_free(ctx);
        if (!writeErr.empty()) throw StreamFault{writeErr};
        static const char* hex = "0123456789abcdef";
        std::string hash;
        for (unsigned i = 0; i < len; i++) {
          // High half first: byte 0xa7 adds `a` and then `7`, so the 32 digest bytes become 64
          // characters.
          hash += hex[md[i] >> 4];
          hash += hex[md[i] & 15];
        }
        in.skipPad(bsz);
        b.fileDone(p, mode, bsz, hash);
        break;
      }
      case kRecReset: b.reset(); break;
      case kRecSynthetic:
        in.consume(bsz, [](const unsigned char*, size_t) {});
        in.skipPad(bsz);
        b.synthetic(bsz, a);
        break;
      default: throw StreamFault{"invalid backup stream"};
    }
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

}  // namespace

// After checking options and begin block it works in three steps: under the exclusive lock it
// decides and prepares a staging folder, without the lock it reads the body into that folder, and
// under the lock again it decides afresh and commits. The destination dataset is first touched in
// the last step, so a broken body leaves it as it was.
int cmdReceive(const std::vector<std::string>& args) {
  Options o = parseOptions("receive", args, "vMnsFhuAdeo:x:c");
  if (o.has('c')) fail("zfs (stand-in): receive option -c is not supported\n", 2);
  if (o.operands.empty()) usageFail("receive", "missing snapshot argument\n");
  if (o.operands.size() > 1) usageFail("receive", "too many arguments\n");
  if (o.has('d') && o.has('e')) usageFail("receive", "-d and -e cannot be specified together\n");
  std::string target = o.operands[0];
  if (o.has('A')) fail("'" + target + "' does not have any resumable receive state to abort\n");
  std::map<std::string, std::string> setProps;
  // Shared by -o and -x, so a property named in both is refused like one named twice in either.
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
  unsigned char raw[kBeginSize];
  if (in.readUpTo(raw, kBeginSize) != kBeginSize) fail("cannot receive: failed to read from stream\n");
  Begin begin;
  decodeBegin(raw, begin);
  uint32_t firstType;
  std::memcpy(&firstType, raw, 4);
  if (firstType != kRecBegin || begin.magic != kMagic) fail("cannot receive: invalid stream (bad magic number)\n");
  if (begin.toname.find('@') == std::string::npos) fail("cannot receive: invalid stream (bad snapshot name)\n");
  uint64_t features = begin.versioninfo >> 2;
  if ((begin.versioninfo & 3) != 1 || features)
    fail("cannot receive: stream has unsupported feature, feature flags = " + u64s(features) + " (unknown flags = " + u64s(features) + ")\n");

  Request r;
  r.full = begin.fromguid == 0;
  r.force = o.has('F');
  r.fromguid = begin.fromguid;
  r.toguid = begin.toguid;
  r.prefix = r.full ? "cannot receive new filesystem stream" : "cannot receive incremental stream";
  ParsedName sent = parseName(begin.toname);
  if (o.has('d') || o.has('e')) {
    std::string tail = sent.dataset;
    // For a sent dataset pool/a/b, -e keeps the last part, b, and -d drops the pool and keeps a/b.
    // Target tank/x then gives tank/x/b or tank/x/a/b. A bare pool name leaves nothing under -d,
    // and the target itself is used.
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
  for (const auto& [k, v] : setProps)
    if ((!knownNativeProperty(k) && !validUserProperty(k)) || readOnlyProperty(k) || k == "standin:synthetic")
      fail("cannot receive: invalid property '" + k + "'\n");
  for (const auto& k : o.all('x'))
    if (!knownNativeProperty(k) && !validUserProperty(k)) fail("cannot receive: invalid property '" + k + "'\n");

  Root& root = Root::get();
  if ((o.has('d') || o.has('e'))) {
    root.lockShared();
    State st = root.load();
    if (!st.find(target)) fail("cannot receive: specified fs (" + target + ") does not exist\n");
    root.unlock();
  }

  // Check the destination before reading the body, as the real tool does, then read without the lock.
  Staging staging;
  // The leading pid lets cleanStaleStaging see whether the owner still runs. The same id later
  // names the snapshot's folder.
  std::string storeId = std::to_string(getpid()) + "-" + randomId();
  Content start;
  {
    root.lockExclusive();
    State st = root.load();
    Decision d = decide(st, r);
    if (verbose)
      std::printf("%s %s stream of %s into %s\n", dry ? "would receive" : "receiving", r.full ? "full" : "incremental",
                  begin.toname.c_str(), full.c_str());
    if (d.action == Action::Skip || dry) {
      root.unlock();
      if (d.action == Action::Skip && verbose) std::printf("snap %s already exists; ignoring\n", full.c_str());
      in.drain();
      return 0;
    }
    cleanStaleStaging(root.stagingBase());
    staging.dir = root.stagingBase() + "/" + storeId;
    std::error_code ec;
    std::filesystem::create_directories(staging.dir + "/tree", ec);
    if (d.action == Action::Incremental) {
      Dataset* ds = st.find(r.fs);
      for (const auto& s : ds->snapshots)
        if (s.guid == d.baseGuid) {
          start = snapshotContent(s);
          // A synthetic base has no tree to link; its size and seed in start are enough.
          if (!s.synthetic) {
            removeAll(staging.dir + "/tree");
            linkTree(root.snapTree(s.storeId), staging.dir + "/tree");
          }
          break;
        }
    }
    // Other commands can use the root while a long body arrives. From here on the loaded state may
    // be out of date, so it is loaded and judged again before the commit.
    root.unlock();
  }

  Builder builder(staging.dir + "/tree", start);
  try {
    readBody(in, builder, begin);
  } catch (const StreamFault& f) {
    fail(r.prefix + ": " + f.what + "\n");
  }
  const Content& result = builder.content();
  // Written inside the staging folder so that the rename below brings tree and manifest into place
  // together.
  if (!result.synthetic) writeFileAtomic(staging.dir + "/manifest.json", manifestToJson(result.files));

  root.lockExclusive();
  State st = root.load();
  // The base may have been destroyed or the head changed meanwhile. decide then throws, and
  // Staging removes the folder.
  Decision d = decide(st, r);
  if (d.action == Action::Skip) return 0;
  if (d.action == Action::Create) {
    std::vector<std::string> chain;
    // Collects the missing datasets from the leaf up and creates them in reverse. If just tank
    // exists, tank/a/b gives the chain tank/a/b, tank/a, and tank/a is added first.
    for (std::string p = r.fs; !p.empty() && !st.find(p); p = parentOf(p)) chain.push_back(p);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Dataset& nd = st.addDataset(*it);
      std::error_code ec;
      std::filesystem::create_directories(root.dataDir(*it), ec);
      nd.mounted = !o.has('u');
    }
  }
  Dataset& ds = *st.find(r.fs);
  if (d.action == Action::Incremental) {
    size_t base = 0;
    for (size_t i = ds.snapshots.size(); i-- > 0;)
      if (ds.snapshots[i].guid == d.baseGuid) {
        base = i;
        break;
      }
    // Destroying from the end keeps the index of the base valid until it is the newest snapshot.
    if (r.force)
      while (ds.snapshots.size() > base + 1) destroySnapshot(ds, ds.snapshots.size() - 1);
  }
  // Moves the complete folder from staging into the snapshot store in one step, so a half-filled
  // one does not appear there.
  if (::rename(staging.dir.c_str(), root.snapDir(storeId).c_str()) != 0)
    fail(r.prefix + ": " + std::strerror(errno) + "\n");
  staging.keep = true;
  Snapshot s;
  s.name = r.snap;
  // Guid and creation time come from the stream, so a later incremental stream can find this
  // snapshot as its base. The txg and object set id are numbered locally.
  s.guid = begin.toguid;
  s.createtxg = st.nextTxg(poolOf(r.fs));
  s.creation = begin.creation;
  s.objsetid = st.nextObjset++;
  s.storeId = storeId;
  s.synthetic = result.synthetic;
  s.synSize = result.synSize;
  s.synSeed = result.synSeed;
  s.referenced = result.bytes();
  ds.snapshots.push_back(s);
  // The head now holds exactly the received snapshot.
  std::string data = root.dataDir(r.fs);
  // The names of child datasets are passed along so that their folders survive the clearing.
  clearDir(data, childDirNames(st, r.fs));
  ds.synthetic = result.synthetic;
  ds.synSize = result.synSize;
  ds.synSeed = result.synSeed;
  if (!result.synthetic) copyTree(root.snapTree(storeId), data, {});
  for (const auto& [k, v] : setProps) ds.props[k] = v;
  auto cm = ds.props.find("canmount");
  // Comes after the properties were stored, so a canmount value given with -o on this receive
  // already counts.
  if (cm != ds.props.end() && cm->second != "on" && d.action == Action::Create) ds.mounted = false;
  // Saved last, when the snapshot folder and the head's files that the new state refers to are in
  // place.
  root.save(st);
  root.unlock();
  if (verbose) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s", rateText(in.checksum().bytes(), secs).c_str());
  }
  return 0;
}

}  // namespace standin
