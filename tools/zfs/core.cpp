#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "crypt.h"
#include "raw.h"
#include "standin.h"

namespace standin {

namespace fsys = std::filesystem;
using nlohmann::json;

// Does not return, so code after a call can rely on the checked condition.
void fail(const std::string& message, int status) { throw Failure{message, status}; }

// ---- names --------------------------------------------------------------

bool validComponentChar(char c) {
  // Explicit ranges keep the answer independent of the locale. '%' is missing here on purpose:
  // entityProblem lets it through and nameProblem decides about it.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == ' ';
}

// Returns the first problem found, or an empty string for a well-formed name. It walks the
// components between '/', '@' and '#', so the order of the checks decides which message a name
// with several faults gets.
static std::string entityProblem(const std::string& path) {
  if (path.size() >= 256) return "name is too long";
  if (!path.empty() && path[0] == '/') return "leading slash in name";
  // Must come before the loop, which reads path[end - 1] and needs at least one character.
  if (path.empty()) return "empty component or misplaced '@' or '#' delimiter in name";
  size_t start = 0;
  bool foundDelim = false;
  for (;;) {
    size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != '@' && path[end] != '#') end++;
    // For "tank/" the last pass starts at 5, the end of the string, and path[4] is the slash.
    // Testing this before the empty-component check gives the more exact message.
    if (end == path.size() && path[end - 1] == '/') return "trailing slash in name";
    for (size_t i = start; i < end; i++) {
      if (!validComponentChar(path[i]) && path[i] != '%') return std::string("invalid character '") + path[i] + "' in name";
    }
    // Catches "a//b", where start and end are both 2, and also "a@", where nothing follows the
    // delimiter.
    if (end == start) return "empty component or misplaced '@' or '#' delimiter in name";
    if (end < path.size() && (path[end] == '@' || path[end] == '#')) {
      if (foundDelim) return "multiple '@' and/or '#' delimiters in name";
      foundDelim = true;
    }
    if (end - start == 1 && path[start] == '.') return "self reference, '.' is found in name";
    if (end - start == 2 && path[start] == '.' && path[start + 1] == '.') return "parent reference, '..' is found in name";
    if (end == path.size()) return "";
    // After '@' or '#' no further slash is allowed, so "tank@s/x" stops here with start still at
    // the "s".
    if (path[end] == '/' && foundDelim) return "trailing slash in name";
    start = end + 1;
  }
}

// Adds the rules that depend on the wanted kinds to those of entityProblem. types is a bit mask;
// the result is again an empty string when the name is acceptable.
std::string nameProblem(const std::string& name, unsigned types, bool modifying) {
  std::string why = entityProblem(name);
  if (!why.empty()) return why;
  bool hasAt = name.find('@') != std::string::npos, hasHash = name.find('#') != std::string::npos;
  // The '&' tests say whether a delimiter is permitted, the '==' tests whether it is required. A
  // mask of kSnapshot alone demands '@', while a mask with further kinds accepts names with or
  // without it.
  if (!(types & kSnapshot) && hasAt) return "snapshot delimiter '@' is not expected here";
  if (types == kSnapshot && !hasAt) return "missing '@' delimiter in snapshot name";
  if (!(types & kBookmark) && hasHash) return "bookmark delimiter '#' is not expected here";
  if (types == kBookmark && !hasHash) return "missing '#' delimiter in bookmark name";
  if (modifying && name.find('%') != std::string::npos) return "invalid character % in name";
  // Nesting depth of the dataset part.
  size_t depth = 0;
  // Without a delimiter find_first_of gives npos and substr takes the whole name. 49 slashes pass,
  // 50 are refused.
  for (char c : name.substr(0, name.find_first_of("@#"))) depth += c == '/';
  if (depth >= 50) return "nesting depth exceeded";
  return "";
}

// Splits at the first '@' or '#' without validating, so run nameProblem first. For a plain dataset
// name, delim and leaf keep their initial values.
ParsedName parseName(const std::string& name) {
  ParsedName p;
  size_t at = name.find_first_of("@#");
  if (at == std::string::npos) {
    p.dataset = name;
  } else {
    p.dataset = name.substr(0, at);
    p.delim = name[at];
    p.leaf = name.substr(at + 1);
  }
  return p;
}

// "tank/a/b" gives "tank"; with no slash, find returns npos and the whole name comes back.
std::string poolOf(const std::string& dataset) { return dataset.substr(0, dataset.find('/')); }

// "tank/a/b" gives "tank/a". A name without a slash has no parent and gives an empty string.
std::string parentOf(const std::string& dataset) {
  size_t slash = dataset.rfind('/');
  return slash == std::string::npos ? "" : dataset.substr(0, slash);
}

// ---- content ------------------------------------------------------------

uint64_t Content::bytes() const {
  // Generated content knows its size, so nothing has to be summed or produced.
  if (synthetic) return synSize;
  uint64_t n = 0;
  for (const auto& [p, e] : files)
    if (e.kind == 'f') n += e.size;
  return n;
}

// Generated contents are equal when size and seed agree, without making any bytes. Generated and
// file content never compare equal, whatever their bytes.
bool Content::sameAs(const Content& o) const {
  if (synthetic != o.synthetic) return false;
  if (synthetic) return synSize == o.synSize && synSeed == o.synSeed;
  return files == o.files;
}

std::string manifestToJson(const Manifest& m, bool withObjects) {
  json j = json::object();
  for (const auto& [p, e] : m) {
    j[p] = json::array({std::string(1, e.kind), e.mode, e.size, e.hash});
    if (withObjects) j[p].push_back(e.obj);
  }
  return j.dump();
}

Manifest manifestFromJson(const std::string& text) {
  Manifest m;
  if (text.empty()) return m;
  json j = json::parse(text);
  uint64_t index = 0;
  for (auto it = j.begin(); it != j.end(); ++it) {
    Entry e;
    e.kind = it.value()[0].get<std::string>()[0];
    e.mode = it.value()[1].get<uint32_t>();
    e.size = it.value()[2].get<uint64_t>();
    e.hash = it.value()[3].get<std::string>();
    e.obj = it.value().size() > 4 ? it.value()[4].get<uint64_t>() : index + 1;
    index++;
    m[it.key()] = e;
  }
  return m;
}

uint64_t highestObject(const Content& c) {
  uint64_t n = c.synthetic ? c.synObj : 0;
  for (const auto& [p, e] : c.files) n = std::max(n, e.obj);
  return n;
}

// ---- model --------------------------------------------------------------

Snapshot* Dataset::findSnapshot(const std::string& shortName) {
  // The pointer refers to an element of the list itself; don't keep it across an insertion or
  // removal.
  for (auto& s : snapshots)
    if (s.name == shortName) return &s;
  return nullptr;
}

Bookmark* Dataset::findBookmark(const std::string& shortName) {
  for (auto& b : bookmarks)
    if (b.name == shortName) return &b;
  return nullptr;
}

Dataset* State::find(const std::string& name) {
  auto it = datasets.find(name);
  return it == datasets.end() ? nullptr : &it->second;
}

// Direct children only: for "tank" it gives "tank/a" but not "tank/a/b".
std::vector<std::string> State::children(const std::string& name) const {
  std::vector<std::string> out;
  std::string prefix = name + "/";
  // Names are sorted, so those starting with "name/" lie next to each other; the scan begins at
  // the first and stops at the first mismatch. A second slash after the prefix marks a deeper
  // level.
  for (auto it = datasets.lower_bound(prefix); it != datasets.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    if (it->first.find('/', prefix.size()) == std::string::npos) out.push_back(it->first);
  return out;
}

// Takes every depth below name, but not name itself. Sorted order puts a parent before its own
// children.
std::vector<std::string> State::descendants(const std::string& name) const {
  std::vector<std::string> out;
  std::string prefix = name + "/";
  for (const auto& [n, d] : datasets)
    if (n.compare(0, prefix.size(), prefix) == 0) out.push_back(n);
  return out;
}

// Raises the pool's counter and returns the new value. operator[] creates the pool entry if it
// doesn't exist yet.
uint64_t State::nextTxg(const std::string& pool) { return ++pools[pool].txg; }

// Gives the dataset a fresh identity and advances its pool's transaction counter. If the name is
// already present, operator[] returns that entry, and its snapshots and properties stay while the
// identity is overwritten.
Dataset& State::addDataset(const std::string& name) {
  Dataset& d = datasets[name];
  d.name = name;
  d.guid = randomU64();
  d.createtxg = nextTxg(poolOf(name));
  d.creation = nowSeconds();
  d.objsetid = nextObjset++;
  return d;
}

// ---- persistence --------------------------------------------------------

static json cryptToJson(const Crypt& c) {
  return {{"keyformat", c.keyformat}, {"keylocation", c.keylocation}, {"iters", c.iters}, {"salt", c.salt},
          {"keyGuid", c.keyGuid}, {"wrapped", c.wrapped}, {"iv", c.iv}, {"mac", c.mac}};
}

static Crypt cryptFromJson(const json& j) {
  Crypt c;
  c.keyformat = j.at("keyformat");
  c.keylocation = j.at("keylocation");
  c.iters = j.at("iters");
  c.salt = j.at("salt");
  c.keyGuid = j.at("keyGuid");
  c.wrapped = j.at("wrapped");
  c.iv = j.at("iv");
  c.mac = j.at("mac");
  return c;
}

static json snapToJson(const Snapshot& s) {
  json j = {{"name", s.name}, {"guid", s.guid}, {"createtxg", s.createtxg}, {"creation", s.creation},
            {"objsetid", s.objsetid}, {"store", s.storeId}, {"referenced", s.referenced}};
  if (s.synthetic) j["synthetic"] = json::array({s.synSize, s.synSeed, s.synObj});
  if (!s.props.empty()) j["props"] = s.props;
  if (s.raw) j["raw"] = true;
  return j;
}

static Snapshot snapFromJson(const json& j) {
  Snapshot s;
  s.name = j.at("name");
  s.guid = j.at("guid");
  s.createtxg = j.at("createtxg");
  s.creation = j.at("creation");
  s.objsetid = j.at("objsetid");
  s.storeId = j.at("store");
  s.referenced = j.at("referenced");
  if (j.contains("synthetic")) {
    s.synthetic = true;
    s.synSize = j["synthetic"][0];
    s.synSeed = j["synthetic"][1];
    s.synObj = j["synthetic"].size() > 2 ? j["synthetic"][2].get<uint64_t>() : 1;
  }
  if (j.contains("props"))
    for (auto p = j["props"].begin(); p != j["props"].end(); ++p) s.props[p.key()] = p.value();
  s.raw = j.value("raw", false);
  return s;
}

static json markToJson(const Bookmark& b) {
  json j = {{"name", b.name}, {"guid", b.guid}, {"createtxg", b.createtxg}, {"creation", b.creation},
            {"store", b.storeId}, {"referenced", b.referenced}};
  if (b.synthetic) j["synthetic"] = json::array({b.synSize, b.synSeed, b.synObj});
  if (b.raw) j["raw"] = true;
  return j;
}

static Bookmark markFromJson(const json& j) {
  Bookmark b;
  b.name = j.at("name");
  b.guid = j.at("guid");
  b.createtxg = j.at("createtxg");
  b.creation = j.at("creation");
  b.storeId = j.at("store");
  b.referenced = j.at("referenced");
  if (j.contains("synthetic")) {
    b.synthetic = true;
    b.synSize = j["synthetic"][0];
    b.synSeed = j["synthetic"][1];
    b.synObj = j["synthetic"].size() > 2 ? j["synthetic"][2].get<uint64_t>() : 1;
  }
  b.raw = j.value("raw", false);
  return b;
}

static json partialToJson(const PartialRecv& p) {
  json j = {{"store", p.storeId}, {"snap", p.snap}, {"toguid", p.toguid}, {"fromguid", p.fromguid},
            {"toname", p.toname}, {"creation", p.creation}, {"features", p.features}, {"object", p.object},
            {"offset", p.offset}, {"bytes", p.bytes}, {"newfs", p.newfs}};
  if (p.openKind)
    j["open"] = {{"kind", std::string(1, p.openKind)}, {"obj", p.openObj}, {"size", p.openSize},
                 {"blksz", p.openBlksz}, {"seed", p.openSeed}, {"mode", p.openMode}, {"path", p.openPath}};
  if (p.synthetic) j["synthetic"] = json::array({p.synSize, p.synSeed, p.synObj});
  return j;
}

static PartialRecv partialFromJson(const json& j) {
  PartialRecv p;
  p.storeId = j.at("store");
  p.snap = j.at("snap");
  p.toguid = j.at("toguid");
  p.fromguid = j.at("fromguid");
  p.toname = j.at("toname");
  p.creation = j.at("creation");
  p.features = j.at("features");
  p.object = j.at("object");
  p.offset = j.at("offset");
  p.bytes = j.at("bytes");
  p.newfs = j.at("newfs");
  if (j.contains("open")) {
    const json& o = j["open"];
    p.openKind = o.at("kind").get<std::string>()[0];
    p.openObj = o.at("obj");
    p.openSize = o.at("size");
    p.openBlksz = o.at("blksz");
    p.openSeed = o.at("seed");
    p.openMode = o.at("mode");
    p.openPath = o.at("path");
  }
  if (j.contains("synthetic")) {
    p.synthetic = true;
    p.synSize = j["synthetic"][0];
    p.synSeed = j["synthetic"][1];
    p.synObj = j["synthetic"][2];
  }
  return p;
}

Root& Root::get() {
  static Root* root = nullptr;
  if (!root) {
    const char* p = std::getenv("ZFS_STANDIN_ROOT");
    if (!p || !*p)
      fail("zfs (stand-in): ZFS_STANDIN_ROOT is not set; it must name the folder that holds the pools\n", 1);
    std::error_code ec;
    fsys::create_directories(p, ec);
    for (const char* sub : {"data", "snaps", "marks", "staging", "partial", "keys"}) fsys::create_directories(std::string(p) + "/" + sub, ec);
    ::chmod((std::string(p) + "/keys").c_str(), 0700);  // loaded keys: for this user only
    if (!fsys::is_directory(p)) fail(std::string("zfs (stand-in): cannot use ZFS_STANDIN_ROOT '") + p + "'\n", 1);
    root = new Root(p);
  }
  return *root;
}

// Strips trailing slashes so that joined paths don't get doubled ones; a lone "/" is kept.
Root::Root(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
}

// Opens the file on first use and keeps the descriptor. flock belongs to that open file, so a
// second call with another mode converts the lock rather than waiting on itself. The conversion
// isn't atomic: after going from shared to exclusive, load the state again.
static void takeLock(int& fd, const std::string& file, int op) {
  if (fd < 0) {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("zfs (stand-in): cannot open lock file " + file + ": " + std::strerror(errno) + "\n");
  }
  // A signal can interrupt the wait; only other errors are fatal.
  while (flock(fd, op) != 0) {
    if (errno != EINTR) fail("zfs (stand-in): cannot lock " + file + ": " + std::strerror(errno) + "\n");
  }
}

void Root::lockShared() { takeLock(lockFd_, path_ + "/lock", LOCK_SH); }
void Root::lockExclusive() { takeLock(lockFd_, path_ + "/lock", LOCK_EX); }
// Releases the lock but leaves the descriptor open for the next one. Does nothing if no lock was
// ever requested.
void Root::unlock() {
  if (lockFd_ >= 0) flock(lockFd_, LOCK_UN);
}

State Root::load() {
  State st;
  std::string text = readWholeFile(path_ + "/state.json");
  if (text.empty()) return st;
  json j = json::parse(text);
  st.nextObjset = j.value("nextObjset", uint64_t{54});
  for (auto it = j["pools"].begin(); it != j["pools"].end(); ++it) st.pools[it.key()].txg = it.value().at("txg");
  for (auto it = j["datasets"].begin(); it != j["datasets"].end(); ++it) {
    const json& v = it.value();
    Dataset d;
    d.name = it.key();
    d.guid = v.at("guid");
    d.createtxg = v.at("createtxg");
    d.creation = v.at("creation");
    d.objsetid = v.at("objsetid");
    d.mounted = v.value("mounted", true);
    if (v.contains("synthetic")) {
      d.synthetic = true;
      d.synSize = v["synthetic"][0];
      d.synSeed = v["synthetic"][1];
      d.synObj = v["synthetic"].size() > 2 ? v["synthetic"][2].get<uint64_t>() : 1;
    }
    d.nextObject = v.value("nextObject", uint64_t{0});
    for (auto p = v["props"].begin(); p != v["props"].end(); ++p) d.props[p.key()] = p.value();
    for (const auto& s : v["snapshots"]) d.snapshots.push_back(snapFromJson(s));
    for (const auto& b : v["bookmarks"]) d.bookmarks.push_back(markFromJson(b));
    if (v.contains("recv")) d.recv = partialFromJson(v["recv"]);
    d.encryption = v.value("encryption", std::string());
    d.encroot = v.value("encroot", std::string());
    if (v.contains("crypt")) d.crypt = cryptFromJson(v["crypt"]);
    d.receivedRaw = v.value("receivedRaw", false);
    st.datasets[d.name] = std::move(d);
  }
  return st;
}

void Root::save(const State& st) {
  json j;
  j["nextObjset"] = st.nextObjset;
  j["pools"] = json::object();
  for (const auto& [n, p] : st.pools) j["pools"][n] = {{"txg", p.txg}};
  j["datasets"] = json::object();
  for (const auto& [n, d] : st.datasets) {
    json v = {{"guid", d.guid}, {"createtxg", d.createtxg}, {"creation", d.creation},
              {"objsetid", d.objsetid}, {"mounted", d.mounted}};
    if (d.synthetic) v["synthetic"] = json::array({d.synSize, d.synSeed, d.synObj});
    if (d.nextObject) v["nextObject"] = d.nextObject;
    v["props"] = json::object();
    for (const auto& [k, val] : d.props) v["props"][k] = val;
    v["snapshots"] = json::array();
    for (const auto& s : d.snapshots) v["snapshots"].push_back(snapToJson(s));
    v["bookmarks"] = json::array();
    for (const auto& b : d.bookmarks) v["bookmarks"].push_back(markToJson(b));
    if (d.recv) v["recv"] = partialToJson(*d.recv);
    if (!d.encryption.empty()) {
      v["encryption"] = d.encryption;
      v["encroot"] = d.encroot;
    }
    if (d.crypt) v["crypt"] = cryptToJson(*d.crypt);
    if (d.receivedRaw) v["receivedRaw"] = true;
    j["datasets"][n] = v;
  }
  writeFileAtomic(path_ + "/state.json", j.dump(1));
}

// ---- helpers ------------------------------------------------------------

uint64_t randomU64() {
  // Draws until the value is nonzero, so zero is never returned as an identifier.
  uint64_t v = 0;
  while (v == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string randomId() {
  // Sixteen hex digits, with leading zeros, and the terminating null.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(randomU64()));
  return buf;
}

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string u64s(uint64_t v) { return std::to_string(v); }

// Returns an empty string when the file can't be opened, so callers can't tell that from an empty
// file; load and manifestFromJson treat both alike.
std::string readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Writes a temporary file and renames it over the target, so a reader sees the old content or the
// new, not a half-written mix.
void writeFileAtomic(const std::string& path, const std::string& data) {
  // Lies beside the target because rename works only within one filesystem. The process id keeps
  // two processes from sharing a temporary file.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("zfs (stand-in): cannot write " + tmp + ": " + std::strerror(errno) + "\n");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      fail("zfs (stand-in): cannot write " + tmp + ": " + std::strerror(errno) + "\n");
    }
    // write may accept only part of the data; the loop goes on from there.
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("zfs (stand-in): cannot rename " + tmp + ": " + std::strerror(errno) + "\n");
}

std::string sha256Hex(const void* data, size_t n) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data, n, md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; i++) {
    // High half of the byte first, so 0xAF becomes "af".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Errors are dropped, and a path that doesn't exist is fine.
void removeAll(const std::string& path) {
  std::error_code ec;
  fsys::remove_all(path, ec);
}

// Gives names relative to the dataset: for "tank" with child "tank/a" it returns "a". Children's
// folders lie inside the parent's, so a scan of the parent needs this set to leave them out.
std::set<std::string> childDirNames(const State& st, const std::string& dataset) {
  std::set<std::string> out;
  for (const auto& c : st.children(dataset)) out.insert(c.substr(dataset.size() + 1));
  return out;
}

// Copies (when `to` is not empty) and hashes one regular file.
static Entry hashFile(const std::string& from, const std::string& to, uint32_t mode) {
  Entry e;
  e.kind = 'f';
  e.mode = mode;
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("zfs (stand-in): cannot read " + from + ": " + std::strerror(errno) + "\n");
  int out = -1;
  if (!to.empty()) {
    // Starts private to the owner; the real mode is set once the content is complete.
    out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
      ::close(in);
      fail("zfs (stand-in): cannot write " + to + ": " + std::strerror(errno) + "\n");
    }
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(in, buf.data(), buf.size())) > 0) {
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    // Size is counted from the bytes read, not taken from stat, so size and hash describe the same
    // data even if the file changes meanwhile.
    e.size += static_cast<uint64_t>(n);
    if (out >= 0) {
      size_t off = 0;
      while (off < static_cast<size_t>(n)) {
        ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n) - off);
        if (w <= 0) {
          ::close(in);
          ::close(out);
          EVP_MD_CTX_free(ctx);
          fail("zfs (stand-in): cannot write " + to + ": " + std::strerror(errno) + "\n");
        }
        off += static_cast<size_t>(w);
      }
    }
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ::close(in);
  if (out >= 0) {
    // Unlike the mode given to open, fchmod isn't reduced by the umask, so the copy gets the exact
    // bits.
    fchmod(out, mode);
    ::close(out);
  }
  static const char* hex = "0123456789abcdef";
  for (unsigned i = 0; i < len; i++) {
    e.hash += hex[md[i] >> 4];
    e.hash += hex[md[i] & 15];
  }
  return e;
}

// Records everything below base/rel in m, with paths relative to base as keys, and also copies it
// if to is not empty. A folder that can't be opened adds no entries of its own content.
static void walk(const std::string& base, const std::string& rel, const std::string& to,
                 const std::set<std::string>& skipTop, Manifest& m) {
  std::string dir = rel.empty() ? base : base + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  // Names are collected and the folder closed before descending, so open descriptors don't pile up
  // with depth.
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n == "." || n == "..") continue;
    // Applies at the top level only; a deeper entry with the same name is kept.
    if (rel.empty() && skipTop.count(n)) continue;
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string src = base + "/" + r;
    struct stat sb;
    // lstat reports a link itself rather than its target, so links are recorded and not followed.
    // An entry that vanished since the listing is skipped.
    if (::lstat(src.c_str(), &sb) != 0) continue;
    std::string dst = to.empty() ? "" : to + "/" + r;
    if (S_ISDIR(sb.st_mode)) {
      Entry e;
      e.kind = 'd';
      e.mode = sb.st_mode & 07777;
      m[r] = e;
      // Created writable and given its real mode only after its contents are copied; a mode such
      // as 0555 set now would block the writes inside.
      if (!dst.empty()) ::mkdir(dst.c_str(), 0755);
      walk(base, r, to, {}, m);
      if (!dst.empty()) ::chmod(dst.c_str(), e.mode);
    } else if (S_ISLNK(sb.st_mode)) {
      Entry e;
      e.kind = 'l';
      e.mode = 0777;
      // The spare 256 bytes cover filesystems that report a link size of zero and targets that
      // grow after lstat.
      std::vector<char> target(static_cast<size_t>(sb.st_size) + 256);
      ssize_t len = ::readlink(src.c_str(), target.data(), target.size());
      // For links the hash field holds the target text itself; planSend and streamSize depend on
      // this.
      e.hash = len > 0 ? std::string(target.data(), static_cast<size_t>(len)) : "";
      e.size = e.hash.size();
      m[r] = e;
      if (!dst.empty()) (void)::symlink(e.hash.c_str(), dst.c_str());
    } else if (S_ISREG(sb.st_mode)) {
      m[r] = hashFile(src, dst, sb.st_mode & 07777);
    }
  }
}

Manifest scanTree(const std::string& dir, const std::set<std::string>& skipTop) {
  Manifest m;
  walk(dir, "", "", skipTop, m);
  return m;
}

// Hashes in the same pass as it copies, so the returned manifest describes the bytes that were
// written.
Manifest copyTree(const std::string& from, const std::string& to, const std::set<std::string>& skipTop) {
  std::error_code ec;
  fsys::create_directories(to, ec);
  Manifest m;
  walk(from, "", to, skipTop, m);
  return m;
}

// Regular files are hard-linked, so no data is copied and both trees must be on one filesystem.
// They also share the files: writing in place through one tree changes the other, so replace a
// file instead of editing it.
void linkTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  fsys::create_directories(to, ec);
  fsys::copy(from, to, fsys::copy_options::recursive | fsys::copy_options::create_hard_links | fsys::copy_options::copy_symlinks, ec);
  if (ec) fail("zfs (stand-in): cannot link " + from + " to " + to + ": " + ec.message() + "\n");
}

// Empties the folder but keeps the folder itself and the top-level names in keepTop. Names are
// gathered first, so nothing is removed while the listing is being read.
void clearDir(const std::string& dir, const std::set<std::string>& keepTop) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n == "." || n == ".." || keepTop.count(n)) continue;
    names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) removeAll(dir + "/" + n);
}

Content headContent(State& st, const Dataset& ds) {
  Content c;
  // Received raw and locked: the head is its newest snapshot (it cannot have changed since).
  if (ds.receivedRaw && !keyLoaded(st, ds)) return ds.snapshots.empty() ? c : snapshotContent(ds.snapshots.back());
  if (ds.synthetic) {
    c.synthetic = true;
    c.synSize = ds.synSize;
    c.synSeed = ds.synSeed;
    c.synObj = ds.synObj;
    return c;
  }
  c.files = scanTree(Root::get().dataDir(ds.name), childDirNames(st, ds.name));
  return c;
}

Content snapshotContent(const Snapshot& s) {
  Content c;
  if (s.synthetic) {
    c.synthetic = true;
    c.synSize = s.synSize;
    c.synSeed = s.synSeed;
    c.synObj = s.synObj;
    return c;
  }
  std::string manifest = readWholeFile(Root::get().snapDir(s.storeId) + "/manifest.json");
  if (manifest.empty() && s.raw) return rawContent(readRawIndex(Root::get().rawDir(s.storeId) + "/index.json"));
  c.files = manifestFromJson(manifest);
  return c;
}

Content bookmarkContent(const Bookmark& b) {
  Content c;
  if (b.synthetic) {
    c.synthetic = true;
    c.synSize = b.synSize;
    c.synSeed = b.synSeed;
    c.synObj = b.synObj;
    return c;
  }
  std::string manifest = readWholeFile(Root::get().markFile(b.storeId));
  if (manifest.empty() && b.raw) return rawContent(readRawIndex(Root::get().markRawFile(b.storeId)));
  c.files = manifestFromJson(manifest);
  return c;
}

namespace {

// The newest content of the dataset that has object numbers: its newest snapshot or bookmark.
Content newestFrozen(const Dataset& ds) {
  const Snapshot* snap = ds.snapshots.empty() ? nullptr : &ds.snapshots.back();
  const Bookmark* mark = nullptr;
  for (const auto& b : ds.bookmarks)
    if (!mark || b.createtxg > mark->createtxg) mark = &b;
  if (mark && (!snap || mark->createtxg > snap->createtxg)) return bookmarkContent(*mark);
  if (snap) return snapshotContent(*snap);
  return Content{};
}

}  // namespace

uint64_t newObject(Dataset& ds) {
  if (ds.nextObject == 0) {
    // Not stored yet: one past every number the dataset's snapshots and bookmarks hold.
    uint64_t high = ds.synthetic ? ds.synObj : 0;
    for (const auto& s : ds.snapshots) high = std::max(high, highestObject(snapshotContent(s)));
    for (const auto& b : ds.bookmarks) high = std::max(high, highestObject(bookmarkContent(b)));
    ds.nextObject = high + 1;
  }
  return ds.nextObject++;
}

void numberEntries(Dataset& ds, Manifest& m) {
  Content prev = newestFrozen(ds);
  for (auto& [p, e] : m) {
    auto it = prev.files.find(p);
    e.obj = it != prev.files.end() && it->second.kind == e.kind ? it->second.obj : newObject(ds);
  }
}

void objectsTaken(Dataset& ds, const Content& c) {
  uint64_t next = newObject(ds);  // works the figure out first when it is not stored yet
  ds.nextObject = std::max(next, highestObject(c) + 1);
}

// Blocks are identified by path and content hash; synthetic content is one block.
static std::map<std::string, uint64_t> blocksOf(const Content& c) {
  std::map<std::string, uint64_t> out;
  if (c.synthetic) {
    // The key has no newline, while file keys do, so the two can't collide. Empty content has no
    // block.
    if (c.synSize) out["#syn:" + u64s(c.synSize) + ":" + u64s(c.synSeed)] = c.synSize;
    return out;
  }
  // The path is part of the key, so a renamed file counts as a new block even with the same
  // content.
  for (const auto& [p, e] : c.files)
    if (e.kind == 'f' && e.size) out[p + "\n" + e.hash] = e.size;
  return out;
}

// Adds up the blocks of c found in none of the others; with no others, that is all of them.
static uint64_t bytesNotIn(const Content& c, const std::vector<const Content*>& others) {
  uint64_t n = 0;
  auto mine = blocksOf(c);
  std::vector<std::map<std::string, uint64_t>> theirs;
  for (auto* o : others) theirs.push_back(blocksOf(*o));
  for (const auto& [k, size] : mine) {
    bool shared = false;
    for (const auto& t : theirs) shared = shared || t.count(k);
    if (!shared) n += size;
  }
  return n;
}

// Computes the figures from the contents on each call and recurses into children, so the cost
// grows with the whole subtree.
Space filesystemSpace(State& st, const Dataset& ds) {
  Space sp;
  Content head = headContent(st, ds);
  sp.referenced = head.bytes();
  // The map holds a block once, however many snapshots contain it: an unchanged 100-byte file in
  // three snapshots adds 100, and only if the head no longer has it.
  std::map<std::string, uint64_t> snapBlocks;
  for (const auto& s : ds.snapshots)
    for (const auto& kv : blocksOf(snapshotContent(s))) snapBlocks.insert(kv);
  auto headBlocks = blocksOf(head);
  for (const auto& [k, size] : snapBlocks)
    if (!headBlocks.count(k)) sp.usedbysnapshots += size;
  if (ds.snapshots.empty()) {
    sp.written = sp.referenced;
  } else {
    Content last = snapshotContent(ds.snapshots.back());
    sp.written = bytesNotIn(head, {&last});
  }
  for (const auto& c : st.children(ds.name)) {
    Dataset* child = st.find(c);
    if (child) sp.usedbychildren += filesystemSpace(st, *child).used;
  }
  // With 300 bytes in the head, 100 held only by snapshots and 50 used by children, used is 450.
  sp.used = sp.referenced + sp.usedbysnapshots + sp.usedbychildren;
  return sp;
}

uint64_t snapshotUsed(State& st, const Dataset& ds, size_t index) { return snapshotsUsed(st, ds, {index}); }

// A block (path and content) present in consecutive snapshots is one block on disk; it is freed when
// every snapshot of that run goes and the head does not hold it.
uint64_t snapshotsUsed(State& st, const Dataset& ds, const std::set<size_t>& indexes) {
  uint64_t n = 0;
  std::map<std::string, bool> open;  // blocks of the previous snapshot -> their run so far is all in `indexes`
  std::map<std::string, uint64_t> sizes;
  for (size_t i = 0; i <= ds.snapshots.size(); i++) {
    bool head = i == ds.snapshots.size();
    auto blocks = blocksOf(head ? headContent(st, ds) : snapshotContent(ds.snapshots[i]));
    std::map<std::string, bool> next;
    for (const auto& [k, size] : blocks) {
      auto it = open.find(k);
      bool inRun = it == open.end() ? true : it->second;
      next[k] = !head && inRun && indexes.count(i);
      sizes[k] = size;
    }
    for (const auto& [k, all] : open)
      if (!next.count(k) && all) n += sizes[k];
    open = std::move(next);
  }
  return n;
}

// Bytes new since the snapshot before; the first one has nothing before it, so everything counts.
uint64_t snapshotWritten(State& st, const Dataset& ds, size_t index) {
  Content me = snapshotContent(ds.snapshots[index]);
  if (index == 0) return me.bytes();
  Content prev = snapshotContent(ds.snapshots[index - 1]);
  return bytesNotIn(me, {&prev});
}

void dropPartial(Dataset& ds) {
  if (!ds.recv) return;
  removeAll(Root::get().partialDir(ds.recv->storeId));
  ds.recv.reset();
}

// Deletes the stored tree first, while the entry still supplies its storeId. Later indexes move
// down by one, and the change lasts only if the caller saves the state.
void destroySnapshot(Dataset& ds, size_t index) {
  removeAll(Root::get().snapDir(ds.snapshots[index].storeId));
  ds.snapshots.erase(ds.snapshots.begin() + static_cast<long>(index));
}

void destroyBookmark(Dataset& ds, const std::string& shortName) {
  for (size_t i = 0; i < ds.bookmarks.size(); i++) {
    if (ds.bookmarks[i].name == shortName) {
      ::unlink(Root::get().markFile(ds.bookmarks[i].storeId).c_str());
      ::unlink(Root::get().markRawFile(ds.bookmarks[i].storeId).c_str());
      ds.bookmarks.erase(ds.bookmarks.begin() + static_cast<long>(i));
      return;
    }
  }
}

// ---- streams ------------------------------------------------------------

namespace {

// Folding four interleaved lanes back into one Fletcher-4 sum. Word i of a run of n words (n a multiple
// of 4) sits in lane j = i % 4 with m' = n/4 - i/4 lane steps left; globally it has m = 4m' - j steps
// left, and its weight in b, c, d is m, C(m+1,2), C(m+2,3). Those are integer combinations of the lane
// weights m', C(m'+1,2), C(m'+2,3), so the lanes give exactly the sequential result (mod 2^64).
struct LaneFold {
  int64_t c[4][3];  // for the c sum: coefficients of lane C, B, A
  int64_t d[4][4];  // for the d sum: coefficients of lane D, C, B, A
  LaneFold() {
    for (int64_t j = 0; j < 4; j++) {
      // The weight is a quadratic in the lane steps left, so its values at 0, 1 and 2 fix the
      // three coefficients. For j = 0 they are 0, 10 and 36, giving 16, -6 and 0; one step left
      // then yields 16 - 6 = 10 again.
      auto g = [&](int64_t mp) { int64_t t = 4 * mp - j; return t * (t + 1) / 2; };
      int64_t d0 = g(0), g1 = g(1) - d0, g2 = g(2) - d0;
      int64_t beta = g2 - 2 * g1;
      c[j][0] = beta;
      c[j][1] = g1 - beta;
      c[j][2] = d0;
      // The same method for a cubic, which needs a fourth value. For j = 0 the values 0, 20, 120
      // and 364 give 64, -48, 4 and 0.
      auto f = [&](int64_t mp) { int64_t t = 4 * mp - j; return t * (t + 1) * (t + 2) / 6; };
      int64_t e0 = f(0), e1 = f(1) - e0, e2 = f(2) - e0, e3 = f(3) - e0;
      int64_t alpha = e3 - 3 * e2 + 3 * e1;
      int64_t b2 = e2 - 2 * e1 - 2 * alpha;
      d[j][0] = alpha;
      d[j][1] = b2;
      d[j][2] = e1 - alpha - b2;
      d[j][3] = e0;
    }
  }
};

const LaneFold& laneFold() {
  static const LaneFold f;
  return f;
}

}  // namespace

// Accepts input cut at any point: up to three bytes of an unfinished word wait in carry_ for the
// next call, so the sums don't depend on how the data was split.
void Fletcher4::update(const void* data, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  total_ += n;
  uint64_t a = a_, b = b_, c = c_, d = d_;
  if (carryLen_) {
    while (carryLen_ < 4 && n) {
      carry_[carryLen_++] = *p++;
      n--;
    }
    // Still no complete word; the sums are unchanged, so there is nothing to store back.
    if (carryLen_ < 4) return;
    uint32_t w;
    std::memcpy(&w, carry_, 4);
    a += w; b += a; c += b; d += c;
    carryLen_ = 0;
  }
  size_t words = n / 4;
  size_t bulk = words & ~size_t{3};
  // Short runs go to the plain loop below, as setting up and folding the lanes would outweigh the
  // gain. Setting bulk to 0 makes that loop start at the first word.
  if (bulk >= 64) {
    uint64_t A[4] = {0}, B[4] = {0}, C[4] = {0}, D[4] = {0};
    for (size_t i = 0; i < bulk; i += 4) {
      uint32_t w[4];
      std::memcpy(w, p + 4 * i, 16);
      for (int j = 0; j < 4; j++) {
        A[j] += w[j];
        B[j] += A[j];
        C[j] += B[j];
        D[j] += C[j];
      }
    }
    const LaneFold& f = laneFold();
    // The product must be exact before the division by 6, and 64 bits are too few: 2^22 words
    // already give about 2^66. Only the quotient may be cut to 64 bits.
    unsigned __int128 nn = bulk;
    uint64_t t1 = static_cast<uint64_t>(nn * (nn + 1) / 2);
    uint64_t t2 = static_cast<uint64_t>(nn * (nn + 1) * (nn + 2) / 6);
    uint64_t n64 = bulk;
    // Carries the earlier sums across the run: a is added to b once per word, to c t1 times and to
    // d t2 times. For 64 words t1 is 2080 and t2 is 45760.
    uint64_t na = a, nb = b + n64 * a, nc = c + n64 * b + t1 * a, nd = d + n64 * c + t1 * b + t2 * a;
    for (int j = 0; j < 4; j++) {
      na += A[j];
      nb += 4 * B[j] - static_cast<uint64_t>(j) * A[j];
      // Negative coefficients wrap when cast to unsigned, which is right because all sums are
      // modulo 2^64.
      nc += static_cast<uint64_t>(f.c[j][0]) * C[j] + static_cast<uint64_t>(f.c[j][1]) * B[j] +
            static_cast<uint64_t>(f.c[j][2]) * A[j];
      nd += static_cast<uint64_t>(f.d[j][0]) * D[j] + static_cast<uint64_t>(f.d[j][1]) * C[j] +
            static_cast<uint64_t>(f.d[j][2]) * B[j] + static_cast<uint64_t>(f.d[j][3]) * A[j];
    }
    a = na; b = nb; c = nc; d = nd;
  } else {
    bulk = 0;
  }
  // Handles what the lanes left, at most three words, or the whole input of a short run.
  for (size_t i = bulk; i < words; i++) {
    uint32_t w;
    std::memcpy(&w, p + 4 * i, 4);
    a += w; b += a; c += b; d += c;
  }
  p += words * 4;
  n -= words * 4;
  // carryLen_ is zero here, so the one to three remaining bytes start a new carry.
  for (size_t i = 0; i < n; i++) carry_[carryLen_++] = p[i];
  a_ = a; b_ = b; c_ = c; d_ = d;
}

// Changes nothing, so it can be read in mid-stream and updating can go on. Bytes waiting in carry_
// aren't in the sums yet; ask at a multiple of four bytes.
void Fletcher4::value(uint64_t out[4]) const {
  out[0] = a_;
  out[1] = b_;
  out[2] = c_;
  out[3] = d_;
}

// Builds the readable text from the seed alone. Changing the word list, its order or the steps
// below changes the bytes a seed stands for.
SyntheticGen::SyntheticGen(uint64_t seed) : seed_(seed) {
  static const char* words[] = {"backup", "stream", "snapshot", "pool", "dataset", "record", "block",
                                "checksum", "bookmark", "receive", "send", "quota", "client", "server"};
  uint64_t x = seed ^ 0x9E3779B97F4A7C15ULL;
  text_.reserve(kBlock / 2);
  while (text_.size() < kBlock / 2) {
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    // The modulus must match the number of words in the list.
    text_ += words[x % 14];
    text_ += (x >> 8) % 9 == 0 ? ".\n" : " ";
  }
  text_.resize(kBlock / 2);
}

// Writes n bytes of the block from offset on, and any split of a block into calls gives the same
// bytes. offset advances along the way, so end - n is where the request began and gives the
// position in out.
void SyntheticGen::fill(uint64_t blockIndex, size_t offset, unsigned char* out, size_t n) {
  const size_t half = kBlock / 2;
  size_t end = offset + n;
  // Readable half: the seed's text, the block number in its first 8 bytes so no two blocks are alike.
  if (offset < half) {
    size_t stop = std::min(end, half);
    std::memcpy(out, text_.data() + offset, stop - offset);
    // Lays the block number over the text, lowest byte first, for those of the first eight bytes
    // in the request. A call starting at offset 3 puts bits 24 to 31 in out[0].
    for (size_t i = offset; i < 8 && i < stop; i++) out[i - offset] = static_cast<unsigned char>(blockIndex >> (8 * i));
    offset = stop;
  }
  // Random half: splitmix64 of a counter, so any piece can be made on its own.
  const uint64_t golden = 0x9E3779B97F4A7C15ULL;
  // Each block starts 2^20 counter steps after the previous one, so blocks don't share values
  // while the random half has no more than 2^20 words.
  uint64_t base = seed_ + (blockIndex + 1) * golden * 0x100000ULL;
  // Fast path for a start on a word boundary; it must produce the same words as the loop below.
  if (offset < end && (offset - half) % 8 == 0) {
    unsigned char* o = out + (offset - (end - n));
    uint64_t k = (offset - half) / 8;
    size_t words = (end - offset) / 8;
    for (size_t i = 0; i < words; i++) {
      uint64_t r = base + (k + i + 1) * golden;
      r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9ULL;
      r = (r ^ (r >> 27)) * 0x94D049BB133111EBULL;
      r ^= r >> 31;
      std::memcpy(o + 8 * i, &r, 8);
    }
    offset += words * 8;
  }
  // Takes an unaligned start and the tail. At 13 bytes into the half it uses word 1 from byte 5
  // and copies 3 bytes.
  while (offset < end) {
    uint64_t k = (offset - half) / 8;
    uint64_t r = base + (k + 1) * golden;
    r = (r ^ (r >> 30)) * 0xBF58476D1CE4E5B9ULL;
    r = (r ^ (r >> 27)) * 0x94D049BB133111EBULL;
    r ^= r >> 31;
    size_t inWord = (offset - half) % 8;
    size_t take = std::min<size_t>(8 - inWord, end - offset);
    std::memcpy(out + (offset - (end - n)), reinterpret_cast<unsigned char*>(&r) + inWord, take);
    offset += take;
  }
}

// Shows about three significant digits: 1536 gives "1.50K", 10752 gives "10.5K". Whole values lose
// the decimals, so 1024 gives "1K".
std::string humanSize(uint64_t n) {
  static const char* units = "BKMGTPE";
  if (n < 1024) return std::to_string(n) + "B";
  int u = 0;
  double v = static_cast<double>(n);
  // The limit of 6 stops at the last unit letter; the largest 64-bit value prints as "16E".
  while (v >= 1024 && u < 6) {
    v /= 1024;
    u++;
  }
  char buf[32];
  if (v >= 100 || v == static_cast<double>(static_cast<uint64_t>(v)))
    std::snprintf(buf, sizeof buf, "%.0f%c", v, units[u]);
  else if (v >= 10)
    std::snprintf(buf, sizeof buf, "%.1f%c", v, units[u]);
  else
    std::snprintf(buf, sizeof buf, "%.2f%c", v, units[u]);
  return buf;
}

}  // namespace standin
