#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "cli.h"
#include "crypt.h"
#include "raw.h"

namespace standin {

// ---- options and usage --------------------------------------------------

bool Options::has(char c) const {
  for (const auto& o : opts)
    if (o.first == c) return true;
  return false;
}

// Keeps the arguments in the order given, which lets the callers choose a policy: some loop and
// let the last value win, others accumulate them.
std::vector<std::string> Options::all(char c) const {
  std::vector<std::string> out;
  for (const auto& o : opts)
    if (o.first == c) out.push_back(o.second);
  return out;
}

// Works through the arguments once, splitting clusters into single options. With letters
// "rHpd:o:t:s:", the argument "-rd1" yields r with an empty value and then d with "1", while "-d"
// followed by "1" yields the same d entry from two arguments.
Options parseOptions(const std::string& command, const std::vector<std::string>& args, const std::string& letters) {
  Options o;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // What follows "--" is taken as operands even if it starts with a dash; the marker itself is
    // dropped.
    if (a == "--") {
      for (size_t j = i + 1; j < args.size(); j++) o.operands.push_back(args[j]);
      break;
    }
    // A lone "-" and an empty string are too short to be options and count as operands. Operands
    // may stand between options, since the loop simply goes on.
    if (a.size() < 2 || a[0] != '-') {
      o.operands.push_back(a);
      continue;
    }
    for (size_t k = 1; k < a.size(); k++) {
      char c = a[k];
      size_t pos = letters.find(c);
      // The colon needs its own test because it occurs in `letters` as the argument marker, so
      // find would accept it as an option.
      if (c == ':' || pos == std::string::npos) usageFail(command, std::string("invalid option '") + c + "'\n");
      if (pos + 1 < letters.size() && letters[pos + 1] == ':') {
        // The rest of the cluster is the argument if there is one; otherwise the next whole
        // argument is taken, whatever it looks like, even "--".
        if (k + 1 < a.size()) {
          o.opts.push_back({c, a.substr(k + 1)});
        } else if (i + 1 < args.size()) {
          // Advancing i here keeps the outer loop from reading the consumed argument again as an
          // option or operand.
          o.opts.push_back({c, args[++i]});
        } else {
          usageFail(command, std::string("missing argument for '") + c + "' option\n");
        }
        // The argument used up the rest of this cluster, so no further letters can follow in it.
        break;
      }
      // Plain flags are stored with an empty value, which is enough for has() to find them.
      o.opts.push_back({c, ""});
    }
  }
  return o;
}

std::string usageText(const std::string& command) {
  static const std::map<std::string, std::string> synopsis = {
      {"bookmark", "\tbookmark <snapshot|bookmark> <newbookmark>\n"},
      {"create",
       "\tcreate [-Pnpuv] [-o property=value] ... <filesystem>\n"
       "\tcreate [-Pnpsv] [-b blocksize] [-o property=value] ... -V <size> <volume>\n"},
      {"destroy",
       "\tdestroy [-fnpRrv] <filesystem|volume>\n"
       "\tdestroy [-dnpRrv] <filesystem|volume>@<snap>[%<snap>][,...]\n"
       "\tdestroy <filesystem|volume>#<bookmark>\n"},
      {"get",
       "\tget [-rHp] [-d max] [-o \"all\" | field[,...]]\n"
       "\t    [-t type[,...]] [-s source[,...]]\n"
       "\t    <\"all\" | property[,...]> [filesystem|volume|snapshot|bookmark] ...\n"},
      {"list",
       "\tlist [-Hp] [-r|-d max] [-o property[,...]] [-s property]...\n"
       "\t    [-S property]... [-t type[,...]] [filesystem|volume|snapshot] ...\n"},
      {"receive",
       "\treceive [-vMnsFhu] [-o <property>=<value>] ... [-x <property>] ...\n"
       "\t    <filesystem|volume|snapshot>\n"
       "\treceive [-vMnsFhu] [-o <property>=<value>] ... [-x <property>] ... \n"
       "\t    [-d | -e] <filesystem>\n"
       "\treceive -A <filesystem|volume>\n"},
      {"send",
       "\tsend [-DLPbcehnpsVvw] [-i|-I snapshot]\n"
       "\t     [-R [-X dataset[,dataset]...]]     <snapshot>\n"
       "\tsend [-DnVvPLecw] [-i snapshot|bookmark] <filesystem|volume|snapshot>\n"
       "\tsend [-DnPpVvLec] [-i bookmark|snapshot] --redact <bookmark> <snapshot>\n"
       "\tsend [-nVvPe] -t <receive_resume_token>\n"
       "\tsend [-PnVv] --saved filesystem\n"},
      {"set", "\tset <property=value> ... <filesystem|volume|snapshot> ...\n"},
      {"inherit", "\tinherit [-rS] <property> <filesystem|volume|snapshot> ...\n"},
      {"load-key", "\tload-key [-rn] [-L <keylocation>] <-a | filesystem|volume>\n"},
      {"unload-key", "\tunload-key [-r] <-a | filesystem|volume>\n"},
      {"mount", "\tmount\n\tmount [-lvO] [-o opts] <-a | filesystem>\n"},
      {"unmount", "\tunmount [-fu] <-a | filesystem|mountpoint>\n"},
      {"snapshot", "\tsnapshot [-r] [-o property=value] ... <filesystem|volume>@<snap> ...\n"},
      {"rollback", "\trollback [-rRf] <snapshot>\n"},
      {"standin-pool", "\tstandin-pool <pool>\n"},
      {"standin-path", "\tstandin-path <filesystem|snapshot>\n"},
      {"standin-digest", "\tstandin-digest <filesystem|snapshot|bookmark>\n"},
  };
  std::string name = command == "recv" ? "receive" : command == "snap" ? "snapshot" : command == "umount" ? "unmount" : command;
  std::string out = "usage:\n";
  auto it = synopsis.find(name);
  if (it != synopsis.end()) out += it->second;
  if (name == "get" || name == "list" || name == "set" || name == "inherit") {
    out +=
        "\nThe following properties are supported:\n\n"
        "\tPROPERTY       EDIT  INHERIT   VALUES\n\n"
        "\tavailable        NO       NO   <size>\n"
        "\tcreation         NO       NO   <date>\n"
        "\tcreatetxg        NO       NO   <uint64>\n"
        "\tguid             NO       NO   <uint64>\n"
        "\treferenced       NO       NO   <size>\n"
        "\ttype             NO       NO   filesystem | volume | snapshot | bookmark\n"
        "\tused             NO       NO   <size>\n"
        "\twritten          NO       NO   <size>\n"
        "\tcanmount        YES       NO   on | off | noauto\n"
        "\tmountpoint      YES      YES   <path> | legacy | none\n"
        "\treadonly        YES      YES   on | off\n"
        "\nUser-defined properties can be specified by using a name containing a colon (:).\n";
  } else {
    out +=
        "\nFor the property list, run: zfs set|get\n"
        "\nFor the delegated permission list, run: zfs allow|unallow\n"
        "\nFor further help on a command or topic, run: zfs help [<topic>]\n";
  }
  return out;
}

// Joins the two texts with nothing between them, so a line break after the message has to come
// from the message. It passes 2 to fail, where many other refusals rely on fail's default. The
// declaration is noreturn, and callers depend on that by going on without a return.
void usageFail(const std::string& command, const std::string& message) { fail(message + usageText(command), 2); }

// ---- properties ---------------------------------------------------------

namespace {

const std::vector<std::string>& filesystemProps() {
  static const std::vector<std::string> v = {
      "type", "creation", "used", "available", "referenced", "compressratio", "mounted", "quota",
      "reservation", "recordsize", "mountpoint", "sharenfs", "checksum", "compression", "atime",
      "devices", "exec", "setuid", "readonly", "zoned", "snapdir", "aclmode", "aclinherit",
      "createtxg", "canmount", "xattr", "copies", "version", "utf8only", "normalization",
      "casesensitivity", "vscan", "nbmand", "sharesmb", "refquota", "refreservation", "guid",
      "primarycache", "secondarycache", "usedbysnapshots", "usedbydataset", "usedbychildren",
      "usedbyrefreservation", "logbias", "objsetid", "dedup", "mlslabel", "sync", "dnodesize",
      "refcompressratio", "written", "logicalused", "logicalreferenced", "volmode",
      "filesystem_limit", "snapshot_limit", "filesystem_count", "snapshot_count", "snapdev",
      "acltype", "context", "fscontext", "defcontext", "rootcontext", "relatime",
      "redundant_metadata", "overlay", "receive_resume_token", "encryption", "keylocation", "keyformat", "pbkdf2iters",
      "encryptionroot", "keystatus", "special_small_blocks", "snapshots_changed"};
  return v;
}

const std::vector<std::string>& snapshotProps() {
  static const std::vector<std::string> v = {
      "type", "creation", "used", "referenced", "compressratio", "devices", "exec", "setuid",
      "createtxg", "xattr", "version", "utf8only", "normalization", "casesensitivity", "nbmand",
      "guid", "primarycache", "secondarycache", "defer_destroy", "userrefs", "objsetid", "mlslabel",
      "refcompressratio", "written", "logicalreferenced", "acltype", "context", "fscontext",
      "defcontext", "rootcontext", "encryption", "encryptionroot", "keystatus"};
  return v;
}

// Raw values as -p prints them; humanValue converts them for display, so a quota of "0" becomes
// "none". The keys matter too, because inheritable accepts only names found here. The mountpoint
// is absent since mountpointOf computes it.
const std::map<std::string, std::string>& defaults() {
  static const std::map<std::string, std::string> d = {
      {"quota", "0"}, {"reservation", "0"}, {"recordsize", "131072"}, {"sharenfs", "off"},
      {"checksum", "on"}, {"compression", "off"}, {"atime", "on"}, {"devices", "on"},
      {"exec", "on"}, {"setuid", "on"}, {"readonly", "off"}, {"zoned", "off"},
      {"snapdir", "hidden"}, {"aclmode", "discard"}, {"aclinherit", "restricted"},
      {"canmount", "on"}, {"xattr", "on"}, {"copies", "1"}, {"vscan", "off"}, {"nbmand", "off"},
      {"sharesmb", "off"}, {"refquota", "0"}, {"refreservation", "0"}, {"primarycache", "all"},
      {"secondarycache", "all"}, {"logbias", "latency"}, {"dedup", "off"}, {"mlslabel", "none"},
      {"sync", "standard"}, {"dnodesize", "legacy"}, {"volmode", "default"},
      {"filesystem_limit", "none"}, {"snapshot_limit", "none"}, {"filesystem_count", "none"},
      {"snapshot_count", "none"}, {"snapdev", "hidden"}, {"acltype", "off"}, {"context", "none"},
      {"fscontext", "none"}, {"defcontext", "none"}, {"rootcontext", "none"}, {"relatime", "off"},
      {"redundant_metadata", "all"}, {"overlay", "on"}, {"encryption", "off"},
      {"keylocation", "none"}, {"keyformat", "none"}, {"pbkdf2iters", "0"},
      {"special_small_blocks", "0"}};
  return d;
}

// Properties that a child takes from its parent when not set on itself.
bool inheritable(const std::string& p) {
  static const std::set<std::string> no = {"quota", "reservation", "refquota", "refreservation",
                                           "canmount", "filesystem_limit", "snapshot_limit",
                                           "filesystem_count", "snapshot_count", "keylocation",
                                           "encryption", "keyformat", "pbkdf2iters"};
  // Requiring a default keeps computed names such as "used" out. User properties also fail this
  // test, which is why settable checks for a colon separately.
  return !no.count(p) && defaults().count(p);
}

// Properties whose digits are byte counts and may be shortened for display. A value that has been
// set as text with a unit is not purely digits and is printed as it stands.
const std::set<std::string>& sizeProps() {
  static const std::set<std::string> s = {"used", "available", "referenced", "written", "logicalused",
                                          "logicalreferenced", "usedbysnapshots", "usedbydataset",
                                          "usedbychildren", "usedbyrefreservation", "quota",
                                          "reservation", "refquota", "refreservation", "recordsize",
                                          "special_small_blocks"};
  return s;
}

// Formats seconds since the epoch in the local time zone, so the same dataset can print
// differently under another TZ setting. The day and hour are padded with a space rather than a
// zero.
std::string humanTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  localtime_r(&tt, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %k:%M %Y", &tmv);
  return buf;
}

std::string humanValue(const std::string& prop, const std::string& v) {
  // This has to come before the conversions below: std::stoll throws on "-" and on an empty
  // string.
  if (v == "-" || v.empty()) return v;
  if (prop == "creation" || prop == "snapshots_changed") return humanTime(std::stoll(v));
  if (prop == "compressratio" || prop == "refcompressratio") return v + "x";
  // For these four, zero means no limit or reservation, so it is caught before the size conversion
  // would turn it into a number.
  if ((prop == "quota" || prop == "reservation" || prop == "refquota" || prop == "refreservation") && v == "0")
    return "none";
  if (sizeProps().count(prop) && std::all_of(v.begin(), v.end(), ::isdigit)) return humanSize(std::stoull(v));
  return v;
}

// Capacity used for any pool, in bytes. The environment variable is read as decimal, and unset or
// empty falls back to 2 to the power 40, which is 1 TiB. Text with no leading number parses as 0,
// and allProperties then reports nothing available.
uint64_t poolSize() {
  const char* e = std::getenv("ZFS_STANDIN_POOL_SIZE");
  if (e && *e) return std::strtoull(e, nullptr, 10);
  return 1ULL << 40;
}

// Value and source of a settable property on a filesystem, following inheritance.
std::pair<std::string, std::string> settable(State& st, const std::string& fs, const std::string& prop) {
  // A missing dataset is not an error here: the search moves on to the ancestors and then to the
  // default.
  Dataset* d = st.find(fs);
  if (d) {
    auto it = d->props.find(prop);
    if (it != d->props.end()) return {it->second, "local"};
  }
  // Names containing a colon are user properties and are inherited like the native ones that
  // inheritable admits.
  bool inh = inheritable(prop) || prop.find(':') != std::string::npos;
  if (inh) {
    // Climbs from the immediate parent, so the nearest setting wins. For tank/a/b the steps are
    // tank/a, then tank, and an empty parent name ends the walk.
    for (std::string p = parentOf(fs); !p.empty(); p = parentOf(p)) {
      Dataset* pd = st.find(p);
      if (!pd) break;
      auto it = pd->props.find(prop);
      if (it != pd->props.end()) return {it->second, "inherited from " + p};
    }
  }
  auto dit = defaults().find(prop);
  if (dit != defaults().end()) return {dit->second, "default"};
  // Reached by names that are neither set nor in the defaults table; the pair of dashes is the
  // form the printing code uses for "no value".
  return {"-", "-"};
}

// Separate from settable because an inherited mountpoint is not copied verbatim: the path below
// the ancestor is appended. It also falls back to a computed directory instead of a fixed default.
std::pair<std::string, std::string> mountpointOf(State& st, const std::string& fs) {
  Dataset* d = st.find(fs);
  if (d) {
    auto it = d->props.find("mountpoint");
    if (it != d->props.end()) return {it->second, "local"};
  }
  for (std::string p = parentOf(fs); !p.empty(); p = parentOf(p)) {
    Dataset* pd = st.find(p);
    if (!pd) break;
    auto it = pd->props.find("mountpoint");
    if (it != pd->props.end()) {
      // These two are keywords and not paths, so appending a child path to them would produce
      // nonsense.
      if (it->second == "none" || it->second == "legacy") return {it->second, "inherited from " + p};
      // The remainder of the name keeps its leading slash. With "/mnt" set on tank, the dataset
      // tank/a/b gives "/mnt" plus "/a/b", that is "/mnt/a/b".
      return {it->second + fs.substr(p.size()), "inherited from " + p};
    }
  }
  return {Root::get().dataDir(fs), "default"};
}

// User properties of a filesystem (own ones local) or of a snapshot (`own`, its own ones local), then
// those it inherits from its filesystem and that one's parents, in name order.
void addUserProps(State& st, const std::string& fs, std::vector<PropLine>& out, bool fsLocal,
                  const std::map<std::string, std::string>* own = nullptr) {
  std::map<std::string, std::pair<std::string, std::string>> seen;
  if (own)
    for (const auto& [k, v] : *own) seen[k] = {v, "local"};
  for (std::string p = fs; !p.empty(); p = parentOf(p)) {
    Dataset* d = st.find(p);
    if (!d) break;
    for (const auto& [k, v] : d->props) {
      if (k.find(':') == std::string::npos || seen.count(k)) continue;
      seen[k] = {v, (p == fs && fsLocal) ? "local" : "inherited from " + p};
    }
  }
  for (const auto& [k, vs] : seen) out.push_back({k, vs.first, vs.first, vs.second});
}

// The encryption properties of a filesystem or of its snapshots: keylocation only on encryption
// roots, encryptionroot and keystatus only when encrypted.
template <typename Add>
void addEncryption(State& st, const Dataset& ds, const std::string& p, const Add& add) {
  Dataset* root = encryptionRoot(st, ds);
  if (!root || !root->crypt) {
    if (p == "encryption") add(p, "off", "default");
    else if (p == "keylocation" || p == "keyformat") add(p, "none", "default");
    else if (p == "pbkdf2iters") add(p, "0", "default");
    return;
  }
  const Crypt& c = *root->crypt;
  if (p == "encryption") add(p, ds.encryption, "-");
  else if (p == "keylocation") add(p, root == &ds ? c.keylocation : "none", root == &ds ? "local" : "default");
  else if (p == "keyformat") add(p, c.keyformat, "-");
  else if (p == "pbkdf2iters") add(p, u64s(c.iters), "-");
  else if (p == "encryptionroot") add(p, root->name, "-");
  else if (p == "keystatus") add(p, keyLoaded(st, ds) ? "available" : "unavailable", "-");
}

}  // namespace

bool knownNativeProperty(const std::string& name) {
  // Filled on the first call and kept for later ones. It is the union of both lists, so a name is
  // accepted even if it applies to just one kind of object.
  static std::set<std::string> all;
  if (all.empty()) {
    for (const auto& p : filesystemProps()) all.insert(p);
    for (const auto& p : snapshotProps()) all.insert(p);
    // These names are accepted as valid although allProperties emits no line for them; get answers
    // "name" itself and prints "-" for the rest.
    for (const auto& p : {"name", "origin", "clones", "receive_resume_token", "encryptionroot", "keystatus",
                          "redact_snaps", "volsize", "volblocksize", "prefetch"})
      all.insert(p);
  }
  return all.count(name) > 0;
}

// The real rule: a ':' somewhere, and only lower-case letters, digits and ':' '-' '_' '.'.
bool validUserProperty(const std::string& name) {
  if (name.find(':') == std::string::npos) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':'))
      return false;
  return true;
}

std::string userPropertyProblem(const std::string& name, const std::string& value) {
  if (name.size() >= kMaxUserPropName) return "property name '" + name + "' is too long";
  if (value.size() >= kMaxUserPropValue) return "property value '" + name + "' is too long";
  return "";
}

// Names that parseProps refuses to set, apart from four that it exempts by name.
bool readOnlyProperty(const std::string& name) {
  static const std::set<std::string> ro = {
      "type", "creation", "used", "available", "referenced", "compressratio", "mounted", "origin",
      "createtxg", "guid", "usedbysnapshots", "usedbydataset", "usedbychildren",
      "usedbyrefreservation", "objsetid", "refcompressratio", "written", "logicalused",
      "logicalreferenced", "filesystem_count", "snapshot_count", "clones", "defer_destroy",
      "userrefs", "receive_resume_token", "encryptionroot", "keystatus", "redact_snaps", "name",
      "snapshots_changed", "version", "volsize", "utf8only", "normalization", "casesensitivity",
      "encryption", "keyformat", "pbkdf2iters", "volblocksize"};
  return ro.count(name) > 0;
}

std::vector<PropLine> allProperties(State& st, const std::string& object) {
  ParsedName pn = parseName(object);
  Dataset* ds = st.find(pn.dataset);
  std::vector<PropLine> out;
  auto add = [&](const std::string& n, const std::string& v, const std::string& src) {
    out.push_back({n, v, humanValue(n, v), src});
  };
  if (!ds) return out;
  if (pn.delim == 0) {
    Space sp = filesystemSpace(st, *ds);
    uint64_t cap = poolSize();
    Dataset* pool = st.find(poolOf(ds->name));
    uint64_t poolUsed = pool ? filesystemSpace(st, *pool).used : sp.used;
    uint64_t avail = cap > poolUsed ? cap - poolUsed : 0;
    int64_t lastSnap = 0;
    for (const auto& s : ds->snapshots) lastSnap = std::max(lastSnap, s.creation);
    for (const auto& p : filesystemProps()) {
      if (p == "type") add(p, "filesystem", "-");
      else if (p == "creation") add(p, std::to_string(ds->creation), "-");
      else if (p == "used") add(p, u64s(sp.used), "-");
      else if (p == "available") add(p, u64s(avail), "-");
      else if (p == "referenced" || p == "logicalreferenced") add(p, u64s(sp.referenced), "-");
      else if (p == "logicalused") add(p, u64s(sp.used), "-");
      else if (p == "compressratio" || p == "refcompressratio") add(p, "1.00", "-");
      else if (p == "mounted") add(p, ds->mounted ? "yes" : "no", "-");
      else if (p == "mountpoint") {
        auto [v, src] = mountpointOf(st, ds->name);
        add(p, v, src);
      } else if (p == "createtxg") add(p, u64s(ds->createtxg), "-");
      else if (p == "guid") add(p, u64s(ds->guid), "-");
      else if (p == "objsetid") add(p, u64s(ds->objsetid), "-");
      else if (p == "version") add(p, "5", "-");
      else if (p == "utf8only") add(p, "off", "-");
      else if (p == "normalization") add(p, "none", "-");
      else if (p == "casesensitivity") add(p, "sensitive", "-");
      else if (p == "usedbysnapshots") add(p, u64s(sp.usedbysnapshots), "-");
      else if (p == "usedbydataset") add(p, u64s(sp.referenced), "-");
      else if (p == "usedbychildren") add(p, u64s(sp.usedbychildren), "-");
      else if (p == "usedbyrefreservation") add(p, "0", "-");
      else if (p == "written") add(p, u64s(sp.written), "-");
      else if (p == "snapshots_changed") {
        if (lastSnap) add(p, std::to_string(lastSnap), "-");
      } else if (p == "receive_resume_token") {
        if (ds->recv) add(p, resumeToken(*ds->recv), "-");
      } else if (p == "encryption" || p == "keylocation" || p == "keyformat" || p == "pbkdf2iters" ||
                 p == "encryptionroot" || p == "keystatus") {
        addEncryption(st, *ds, p, add);
      } else {
        auto [v, src] = settable(st, ds->name, p);
        add(p, v, src);
      }
    }
    addUserProps(st, ds->name, out, true);
    if (ds->synthetic) add("standin:synthetic", u64s(ds->synSize) + ":" + u64s(ds->synSeed), "local");
  } else if (pn.delim == '@') {
    size_t idx = ds->snapshots.size();
    for (size_t i = 0; i < ds->snapshots.size(); i++)
      if (ds->snapshots[i].name == pn.leaf) idx = i;
    if (idx == ds->snapshots.size()) return out;
    const Snapshot& s = ds->snapshots[idx];
    for (const auto& p : snapshotProps()) {
      if (p == "type") add(p, "snapshot", "-");
      else if (p == "creation") add(p, std::to_string(s.creation), "-");
      else if (p == "used") add(p, u64s(snapshotUsed(st, *ds, idx)), "-");
      else if (p == "referenced" || p == "logicalreferenced") add(p, u64s(s.referenced), "-");
      else if (p == "compressratio" || p == "refcompressratio") add(p, "1.00", "-");
      else if (p == "createtxg") add(p, u64s(s.createtxg), "-");
      else if (p == "guid") add(p, u64s(s.guid), "-");
      else if (p == "objsetid") add(p, u64s(s.objsetid), "-");
      else if (p == "version") add(p, "5", "-");
      else if (p == "utf8only") add(p, "off", "-");
      else if (p == "normalization") add(p, "none", "-");
      else if (p == "casesensitivity") add(p, "sensitive", "-");
      else if (p == "defer_destroy") add(p, "off", "-");
      else if (p == "userrefs") add(p, "0", "-");
      else if (p == "written") add(p, u64s(snapshotWritten(st, *ds, idx)), "-");
      else if (p == "encryption" || p == "encryptionroot" || p == "keystatus") addEncryption(st, *ds, p, add);
      else {
        auto [v, src] = settable(st, ds->name, p);
        if (src == "local") src = "inherited from " + ds->name;
        add(p, v, src);
      }
    }
    addUserProps(st, ds->name, out, false, &s.props);
    if (s.synthetic) add("standin:synthetic", u64s(s.synSize) + ":" + u64s(s.synSeed), "local");
  } else {
    Bookmark* b = ds->findBookmark(pn.leaf);
    if (!b) return out;
    add("type", "bookmark", "-");
    add("creation", std::to_string(b->creation), "-");
    add("referenced", u64s(b->referenced), "-");
    add("createtxg", u64s(b->createtxg), "-");
    add("guid", u64s(b->guid), "-");
    add("logicalreferenced", u64s(b->referenced), "-");
  }
  return out;
}

// ---- lookups with the real messages --------------------------------------

namespace {

// Whether `name` names an existing object; an invalid name yields its reason.
enum class Lookup { kFound, kMissing, kMissingBookmark, kInvalid };

// Checks the syntax first and the existence second, so parseName is given a name that has passed
// nameProblem. `why` may be null if the caller does not want the reason; it is written just for
// kInvalid.
Lookup lookup(State& st, const std::string& name, unsigned types, std::string* why) {
  std::string problem = nameProblem(name, types, false);
  if (!problem.empty()) {
    if (why) *why = problem;
    return Lookup::kInvalid;
  }
  ParsedName pn = parseName(name);
  Dataset* ds = st.find(pn.dataset);
  if (!ds) return Lookup::kMissing;
  if (pn.delim == '@') return ds->findSnapshot(pn.leaf) ? Lookup::kFound : Lookup::kMissing;
  // A missing bookmark has its own result since openError words that case differently.
  if (pn.delim == '#') return ds->findBookmark(pn.leaf) ? Lookup::kFound : Lookup::kMissingBookmark;
  return Lookup::kFound;
}

// The text zfs_open prints when it cannot open `name` ("" when it can).
std::string openError(State& st, const std::string& name, unsigned types) {
  std::string why;
  switch (lookup(st, name, types, &why)) {
    case Lookup::kFound: {
      // The object exists, but its kind, read from the delimiter, may still be one the command
      // does not accept.
      unsigned t = parseName(name).delim == '@' ? kSnapshot : parseName(name).delim == '#' ? kBookmark : kFilesystem;
      if (!(t & types))
        return "cannot open '" + name + "': operation not applicable to datasets of this type\n";
      return "";
    }
    case Lookup::kMissing: return "cannot open '" + name + "': dataset does not exist\n";
    case Lookup::kMissingBookmark: return "cannot open '" + name + "': no such pool or dataset\n";
    case Lookup::kInvalid: return "cannot open '" + name + "': " + why + "\n";
  }
  return "";
}

// Keeps empty pieces, so "a,,b" gives "a", "" and "b", and an empty string gives one empty piece.
// The result therefore has at least one element.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.push_back(s.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// Turns a comma list into a bit mask. "volume" is accepted but adds no bit, and an unknown word
// ends the command with its usage text.
unsigned parseTypes(const std::string& command, const std::string& list) {
  unsigned t = 0;
  for (const auto& x : splitComma(list)) {
    if (x == "filesystem") t |= kFilesystem;
    else if (x == "snapshot" || x == "snap") t |= kSnapshot;
    else if (x == "bookmark") t |= kBookmark;
    else if (x == "volume") t |= 0;
    else if (x == "all") t |= kAnyType;
    else usageFail(command, "invalid type '" + x + "'\n");
  }
  return t;
}

// Real listing order: names compared up to '@', the filesystem before its snapshots,
// snapshots by createtxg; bookmarks (no '@') by their whole name.
struct Item {
  std::string name;
  // Creation transaction group; sortItems consults it just for entries with the same part before
  // '@'.
  uint64_t txg = 0;
};

// Given tank/x, tank@a (txg 9), tank@b (txg 5) and tank, the order becomes tank, tank@b, tank@a,
// tank/x. Comparing full names instead would order snapshots by name and lose their age.
void sortItems(std::vector<Item>& items) {
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    // Without an '@' the position is npos and substr returns the whole name, so filesystems and
    // bookmarks need no special case.
    size_t ax = a.name.find('@'), bx = b.name.find('@');
    std::string ap = a.name.substr(0, ax), bp = b.name.substr(0, bx);
    int c = ap.compare(bp);
    if (c != 0) return c < 0;
    bool as = ax != std::string::npos, bs = bx != std::string::npos;
    // The prefixes are equal here, so the entry without '@' is the filesystem itself and goes
    // first.
    if (as != bs) return !as;
    return a.txg < b.txg;
  });
}

// The objects a command with -r/-d works on under `root`.
void gather(State& st, const std::string& root, unsigned types, int depth, std::vector<Item>& out) {
  // Depth 0 yields the root alone, 1 adds its snapshots, bookmarks and direct children, and a
  // negative depth has no limit. A root that does not exist adds nothing.
  Dataset* ds = st.find(root);
  if (!ds) return;
  if (types & kFilesystem) out.push_back({root, ds->createtxg});
  if (depth >= 1 || depth < 0) {
    if (types & kSnapshot)
      for (const auto& s : ds->snapshots) out.push_back({root + "@" + s.name, s.createtxg});
    if (types & kBookmark)
      for (const auto& b : ds->bookmarks) out.push_back({root + "#" + b.name, b.createtxg});
    // A negative depth is passed on as -1 so that it stays unlimited. A positive one loses a
    // level: starting with 2, the children get 1 and still show their snapshots, and the
    // grandchildren get 0.
    for (const auto& c : st.children(root)) gather(st, c, types, depth < 0 ? -1 : depth - 1, out);
  }
}

}  // namespace

// ---- get ----------------------------------------------------------------

int cmdGet(const std::vector<std::string>& args) {
  Options o = parseOptions("get", args, "rHpd:o:t:s:");
  bool scripted = o.has('H'), parsable = o.has('p');
  int depth = o.has('r') ? -1 : 0;
  // An explicit -d overrides -r wherever they stand, and the last -d wins. Text that is not a
  // number becomes 0.
  for (const auto& d : o.all('d')) depth = std::atoi(d.c_str());
  std::vector<std::string> fields = {"name", "property", "value", "source"};
  // The last -o decides the columns, but each one given is still validated.
  for (const auto& f : o.all('o')) {
    fields = splitComma(f);
    if (f == "all") fields = {"name", "property", "value", "received", "source"};
    for (const auto& x : fields)
      if (x != "name" && x != "property" && x != "value" && x != "received" && x != "source")
        usageFail("get", "invalid field '" + x + "'\n");
  }
  unsigned types = kAnyType;
  // Here a later -t replaces an earlier one, whereas list combines them.
  for (const auto& t : o.all('t')) types = parseTypes("get", t);
  std::set<std::string> sources;
  // Source filters add up over repeated -s options; an empty set means no filtering.
  for (const auto& s : o.all('s'))
    for (const auto& x : splitComma(s)) sources.insert(x);
  if (o.operands.empty()) usageFail("get", "missing property argument\n");
  std::vector<std::string> props;
  bool all = false;
  for (const auto& p : splitComma(o.operands[0])) {
    // "all" takes precedence over names listed beside it, though those are still checked.
    if (p == "all") {
      all = true;
      continue;
    }
    if (!knownNativeProperty(p) && !validUserProperty(p))
      usageFail("get", "bad property list: invalid property '" + p + "'\n");
    props.push_back(p);
  }
  Root& root = Root::get();
  // The lock is taken before loading so that a writer cannot change the state in between. Argument
  // errors were dealt with above and do not need it.
  root.lockShared();
  State st = root.load();
  int rc = 0;
  std::vector<Item> items;
  std::vector<std::string> names(o.operands.begin() + 1, o.operands.end());
  // Without operands the walk starts at the names that have no slash, the pool roots, and goes all
  // the way down.
  if (names.empty()) {
    for (const auto& [n, d] : st.datasets)
      if (n.find('/') == std::string::npos) gather(st, n, types, -1, items);
  } else {
    for (const auto& n : names) {
      std::string err = openError(st, n, kAnyType);
      // A bad name is reported and remembered in the return code, while the remaining names are
      // still processed.
      if (!err.empty()) {
        std::fputs(err.c_str(), stderr);
        rc = 1;
        continue;
      }
      // Depth makes sense for filesystems alone; a snapshot or bookmark named directly is added as
      // itself.
      if (depth != 0 && parseName(n).delim == 0) {
        gather(st, n, types, depth, items);
      } else {
        ParsedName pn = parseName(n);
        Dataset* ds = st.find(pn.dataset);
        uint64_t txg = ds->createtxg;
        // The number just completes the Item. Unlike list, get does not sort, so rows come out in
        // the order of the operands and the walk.
        if (pn.delim == '@') txg = ds->findSnapshot(pn.leaf)->createtxg;
        items.push_back({n, txg});
      }
    }
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& item : items) {
    std::vector<PropLine> lines = allProperties(st, item.name);
    std::vector<PropLine> chosen;
    if (all) {
      chosen = lines;
    } else {
      for (const auto& p : props) {
        bool found = false;
        for (const auto& l : lines)
          if (l.name == p) {
            chosen.push_back(l);
            found = true;
          }
        // A valid property with no line for this object still gets a row, so a script can count on
        // one row per requested property when no source filter is set. "name" is answered here
        // because allProperties does not produce it.
        if (!found) {
          if (p == "name") chosen.push_back({"name", item.name, item.name, "-"});
          else chosen.push_back({p, "-", "-", "-"});
        }
      }
    }
    for (const auto& l : chosen) {
      if (!sources.empty()) {
        // Reduces the source to the words used with -s: "inherited from tank" becomes "inherited"
        // and "-" becomes "none", while "local" and "default" stay as they are.
        std::string kind = l.source.rfind("inherited", 0) == 0 ? "inherited" : l.source == "-" ? "none" : l.source;
        if (!sources.count(kind)) continue;
      }
      std::vector<std::string> row;
      for (const auto& f : fields) {
        if (f == "name") row.push_back(item.name);
        else if (f == "property") row.push_back(l.name);
        else if (f == "value") row.push_back(parsable ? l.value : l.human);
        else if (f == "received") row.push_back("-");
        else row.push_back(l.source);
      }
      rows.push_back(row);
    }
  }
  // Scripted output has tabs between fields and no header, so values are not padded.
  if (scripted) {
    for (const auto& r : rows) {
      std::string line;
      for (size_t i = 0; i < r.size(); i++) line += (i ? "\t" : "") + r[i];
      std::printf("%s\n", line.c_str());
    }
  } else {
    std::vector<std::string> header;
    for (const auto& f : fields) {
      std::string h = f;
      for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      header.push_back(h);
    }
    // A column is as wide as its longest cell, the heading included.
    std::vector<size_t> w(fields.size(), 0);
    for (size_t i = 0; i < fields.size(); i++) w[i] = header[i].size();
    for (const auto& r : rows)
      for (size_t i = 0; i < r.size(); i++) w[i] = std::max(w[i], r[i].size());
    auto print = [&](const std::vector<std::string>& r) {
      std::string line;
      for (size_t i = 0; i < r.size(); i++) {
        line += r[i];
        // Pads to the column width plus a gap of two: a 4-character cell in a column of width 8 is
        // followed by 6 spaces. The last column is not padded, which avoids trailing blanks.
        if (i + 1 < r.size()) line += std::string(w[i] - r[i].size() + 2, ' ');
      }
      std::printf("%s\n", line.c_str());
    };
    // With no rows there is no header either, so the output is empty.
    if (!rows.empty()) print(header);
    for (const auto& r : rows) print(r);
  }
  return rc;
}

// ---- list ---------------------------------------------------------------

int cmdList(const std::vector<std::string>& args) {
  Options o = parseOptions("list", args, "Hprd:o:s:S:t:");
  bool scripted = o.has('H'), parsable = o.has('p');
  int depth = 0;
  bool recurse = o.has('r');
  for (const auto& d : o.all('d')) {
    depth = std::atoi(d.c_str());
    // Giving -d switches recursion on even without -r.
    recurse = true;
  }
  std::vector<std::string> fields = {"name", "used", "avail", "refer", "mountpoint"};
  for (const auto& f : o.all('o')) fields = splitComma(f);
  // The short names are replaced by the ones allProperties uses, since both the check and the
  // later lookup compare exact names. The header turns them back.
  for (auto& f : fields) {
    if (f == "avail") f = "available";
    if (f == "refer") f = "referenced";
    if (!knownNativeProperty(f) && !validUserProperty(f))
      usageFail("list", "invalid property '" + f + "'\n");
  }
  unsigned types = 0;
  // Types from repeated -t options are combined, and zero is left to mean that none was chosen.
  for (const auto& t : o.all('t')) types |= parseTypes("list", t);
  std::vector<std::pair<std::string, bool>> sortKeys;
  // Reads opts directly and not through all(), because the relative order of -s and -S sets which
  // key is compared first.
  for (const auto& opt : o.opts)
    if (opt.first == 's' || opt.first == 'S') sortKeys.push_back({opt.second, opt.first == 'S'});
  Root& root = Root::get();
  root.lockShared();
  State st = root.load();
  int rc = 0;
  std::vector<Item> items;
  if (o.operands.empty()) {
    unsigned t = types ? types : kFilesystem;
    for (const auto& [n, d] : st.datasets)
      if (n.find('/') == std::string::npos) gather(st, n, t, -1, items);
  } else {
    for (const auto& n : o.operands) {
      std::string err = openError(st, n, kAnyType);
      if (!err.empty()) {
        std::fputs(err.c_str(), stderr);
        rc = 1;
        continue;
      }
      ParsedName pn = parseName(n);
      if (pn.delim) {
        Dataset* ds = st.find(pn.dataset);
        // openError has confirmed the object, so these lookups succeed. The real txg matters here,
        // as sortItems places snapshots by it.
        uint64_t txg = pn.delim == '@' ? ds->findSnapshot(pn.leaf)->createtxg : ds->findBookmark(pn.leaf)->createtxg;
        items.push_back({n, txg});
        continue;
      }
      // A named filesystem with a snapshot or bookmark type and no -r/-d lists its own, one level down.
      unsigned t = types ? types : kFilesystem;
      // With recursion the depth is the -d value, or unlimited for plain -r. Without it, snapshots
      // and bookmarks need depth 1 because gather adds them from that level on, and a plain
      // filesystem listing needs 0.
      int d = recurse ? (o.has('d') ? depth : -1) : ((t & (kSnapshot | kBookmark)) ? 1 : 0);
      std::vector<Item> found;
      gather(st, n, t | (d != 0 ? 0u : 0u), d, found);
      if (!recurse && (t & (kSnapshot | kBookmark))) {
        // Depth 1 reaches the children's own entry; keep only this filesystem's objects.
        std::vector<Item> mine;
        for (const auto& it : found)
          if (parseName(it.name).dataset == n) mine.push_back(it);
        found = mine;
      }
      items.insert(items.end(), found.begin(), found.end());
    }
  }
  // Sorting has to precede the removal of duplicates, since std::unique drops just neighbouring
  // equals. It also sets the default order that the -s and -S sort falls back on for ties.
  sortItems(items);
  // Operands that overlap (a filesystem and its parent with -r) list each object once.
  items.erase(std::unique(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name == b.name; }),
              items.end());
  std::vector<std::vector<std::string>> rows;
  for (const auto& item : items) {
    std::vector<PropLine> lines = allProperties(st, item.name);
    std::vector<std::string> row;
    for (const auto& f : fields) {
      if (f == "name") {
        row.push_back(item.name);
        continue;
      }
      // Stays "-" if the object has no such property, for example a mountpoint on a snapshot.
      std::string v = "-";
      for (const auto& l : lines)
        if (l.name == f) v = parsable ? l.value : l.human;
      row.push_back(v);
    }
    rows.push_back(row);
  }
  if (!sortKeys.empty()) {
    // The stable sort keeps the default listing order for rows that tie on the requested keys.
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      for (const auto& [key, desc] : sortKeys) {
        auto it = std::find(fields.begin(), fields.end(), key);
        // A key can be compared only if it is one of the printed columns, because the rows hold
        // nothing else; other keys are passed over.
        if (it == fields.end()) continue;
        size_t i = static_cast<size_t>(it - fields.begin());
        const std::string &x = a[i], &y = b[i];
        // Compares as numbers when both cells consist of digits, so 9 comes before 10; as text
        // "10" would come first. Any other pair is compared as text.
        bool num = !x.empty() && !y.empty() && std::all_of(x.begin(), x.end(), ::isdigit) && std::all_of(y.begin(), y.end(), ::isdigit);
        int c = num ? (std::stoull(x) < std::stoull(y) ? -1 : std::stoull(x) > std::stoull(y) ? 1 : 0) : x.compare(y);
        if (c != 0) return desc ? c > 0 : c < 0;
      }
      return false;
    });
  }
  if (scripted) {
    for (const auto& r : rows) {
      std::string line;
      for (size_t i = 0; i < r.size(); i++) line += (i ? "\t" : "") + r[i];
      std::printf("%s\n", line.c_str());
    }
  } else if (!rows.empty()) {
    std::vector<std::string> header;
    // Works on a copy of the name, so the short headings AVAIL and REFER do not disturb the names
    // in fields.
    for (auto f : fields) {
      if (f == "available") f = "avail";
      if (f == "referenced") f = "refer";
      for (auto& c : f) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      header.push_back(f);
    }
    std::vector<size_t> w(fields.size());
    for (size_t i = 0; i < fields.size(); i++) w[i] = header[i].size();
    for (const auto& r : rows)
      for (size_t i = 0; i < r.size(); i++) w[i] = std::max(w[i], r[i].size());
    auto print = [&](const std::vector<std::string>& r) {
      std::string line;
      for (size_t i = 0; i < r.size(); i++) {
        line += r[i];
        if (i + 1 < r.size()) line += std::string(w[i] - r[i].size() + 2, ' ');
      }
      std::printf("%s\n", line.c_str());
    };
    print(header);
    for (const auto& r : rows) print(r);
  } else if (rc == 0) {
    // Printed when nothing matched and no operand failed; after an error the message already shown
    // is enough. With -H an empty result stays silent.
    std::fputs("no datasets available\n", stderr);
  }
  return rc;
}

// ---- create / pools -----------------------------------------------------

namespace {

// Checks -o property=value arguments; `what` is the action for messages ("cannot create 'x'").
std::map<std::string, std::string> parseProps(const std::string& command, const std::vector<std::string>& list,
                                              const std::string& what) {
  std::map<std::string, std::string> out;
  for (const auto& kv : list) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) usageFail(command, "missing '=' for property=value argument\n");
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (out.count(k)) usageFail(command, "property '" + k + "' specified multiple times\n");
    if (k == "standin:synthetic") {
      out[k] = v;
      continue;
    }
    if (!knownNativeProperty(k) && !validUserProperty(k)) fail(what + ": invalid property '" + k + "'\n");
    if (readOnlyProperty(k) && k != "utf8only" && k != "normalization" && k != "casesensitivity" && k != "encryption" &&
        k != "keyformat" && k != "pbkdf2iters")
      fail(what + ": '" + k + "' is readonly\n");
    out[k] = v;
  }
  return out;
}

// Reads SIZE[unit]:SEED with binary units, where the seed defaults to 1 if there is no colon.
// "1.5K:7" gives 1.5 times 1024, or 1536 bytes, with seed 7, and "10M" gives 10485760 bytes with
// seed 1. A false return leaves the outputs partly set or unset, so callers must not use them.
bool parseSynthetic(const std::string& v, uint64_t& size, uint64_t& seed) {
  size_t colon = v.find(':');
  std::string s = v.substr(0, colon), e = colon == std::string::npos ? "1" : v.substr(colon + 1);
  if (s.empty() || e.empty()) return false;
  char* end = nullptr;
  double num = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || num < 0) return false;
  // Whatever strtod did not consume is the unit and must match one of the spellings below exactly.
  std::string unit = end;
  uint64_t mult = 1;
  if (unit == "" || unit == "B") mult = 1;
  else if (unit == "K" || unit == "KiB" || unit == "k") mult = 1ULL << 10;
  else if (unit == "M" || unit == "MiB") mult = 1ULL << 20;
  else if (unit == "G" || unit == "GiB") mult = 1ULL << 30;
  else if (unit == "T" || unit == "TiB") mult = 1ULL << 40;
  else return false;
  size = static_cast<uint64_t>(num * static_cast<double>(mult));
  char* e2 = nullptr;
  // Base 0 also accepts hexadecimal with a 0x prefix and octal with a leading zero. The next line
  // rejects trailing text.
  seed = std::strtoull(e.c_str(), &e2, 0);
  return *e2 == 0;
}

void applyProps(State& st, Dataset& ds, const std::map<std::string, std::string>& props, const std::string& what) {
  for (const auto& [k, v] : props) {
    if (k == "standin:synthetic") {
      uint64_t size, seed;
      if (!parseSynthetic(v, size, seed)) fail(what + ": bad standin:synthetic value '" + v + "' (want SIZE[K|M|G|T]:SEED)\n");
      if (!ds.encryption.empty()) fail("zfs (stand-in): generated content cannot be encrypted\n");
      // Rewriting generated content keeps its object, as rewriting a file does.
      if (!ds.synthetic) ds.synObj = newObject(ds);
      ds.synthetic = true;
      ds.synSize = size;
      ds.synSeed = seed;
      clearDir(Root::get().dataDir(ds.name), childDirNames(st, ds.name));
      continue;
    }
    ds.props[k] = v;
  }
}

Dataset& makeFilesystem(State& st, const std::string& name) {
  Dataset& d = st.addDataset(name);
  // A child of an encrypted filesystem is encrypted under the same encryption root.
  if (Dataset* parent = st.find(parentOf(name)); parent && !parent->encryption.empty()) {
    d.encryption = parent->encryption;
    d.encroot = parent->encroot;
  }
  std::error_code ec;
  std::filesystem::create_directories(Root::get().dataDir(name), ec);
  return d;
}

// Takes the encryption properties out of `props` and sets up the new filesystem's encryption as the
// real zfs_crypto_create() decides it: inherited from an encrypted parent (whose key must be loaded),
// or a new encryption root with the user's key read from its keylocation.
void setupEncryption(State& st, Dataset& d, std::map<std::string, std::string>& props, const std::string& what) {
  auto take = [&](const char* k, std::string& out) {
    auto it = props.find(k);
    if (it == props.end()) return false;
    out = it->second;
    props.erase(it);
    return true;
  };
  std::string enc, keyformat, keylocation, iters;
  bool hasEnc = take("encryption", enc), hasFormat = take("keyformat", keyformat);
  bool hasLoc = take("keylocation", keylocation), hasIters = take("pbkdf2iters", iters);
  Dataset* parent = st.find(parentOf(d.name));
  std::string inherited = parent ? parent->encryption : "";
  std::string suite = inherited;
  if (hasEnc) {
    static const std::set<std::string> suites = {"aes-128-ccm", "aes-192-ccm", "aes-256-ccm",
                                                 "aes-128-gcm", "aes-192-gcm", "aes-256-gcm"};
    if (enc == "on") suite = "aes-256-gcm";
    else if (enc == "off") suite = "";
    else if (suites.count(enc)) suite = enc;
    else
      fail(what + ": 'encryption' must be one of 'on | off | aes-128-ccm | aes-192-ccm | aes-256-ccm | aes-128-gcm | "
                  "aes-192-gcm | aes-256-gcm'\n");
    if (suite.empty() && !inherited.empty()) fail(what + ": Invalid encryption value. Dataset must be encrypted.\n");
  }
  d.encryption.clear();
  d.encroot.clear();
  if (suite.empty()) {
    if (hasFormat || hasLoc || hasIters) fail(what + ": Encryption must be turned on to set encryption properties.\n");
    return;
  }
  if (props.count("standin:synthetic")) fail("zfs (stand-in): generated content cannot be encrypted\n");
  if (!hasFormat) {
    if (inherited.empty()) fail(what + ": Keyformat required for new encryption root.\n");
    if (!keyLoaded(st, *parent)) fail(what + ": encryption root's key is not loaded or provided\n");
    d.encryption = suite;
    d.encroot = parent->encroot;
    return;
  }
  if (keyformat != "passphrase" && keyformat != "raw" && keyformat != "hex")
    fail(what + ": 'keyformat' must be one of 'none | raw | hex | passphrase'\n");
  if (!hasLoc) keylocation = "prompt";
  if (!validKeylocation(keylocation)) fail(what + ": invalid keylocation\n");
  uint64_t n = 0;
  if (keyformat == "passphrase") {
    n = hasIters ? std::strtoull(iters.c_str(), nullptr, 10) : kDefaultPbkdf2Iters;
    if (n < kMinPbkdf2Iters) fail(what + ": Minimum pbkdf2 iterations is " + std::to_string(kMinPbkdf2Iters) + ".\n");
  }
  std::string key = readUserKey(keylocation, keyformat, what + ": ", d.name, true);
  Crypt c = newCrypt(keyformat, keylocation, n, key);
  KeyMaterial km;
  unwrapKeys(c, key, km);
  d.crypt = c;
  d.encryption = suite;
  d.encroot = d.name;
  storeLoadedKeys(d, km);
}

// A pool is two things that belong together: an entry in pools with its transaction counter, and a
// root dataset of the same name.
void makePool(State& st, const std::string& name) {
  st.pools[name].txg = 1;
  makeFilesystem(st, name);
}

}  // namespace

int cmdStandinPool(const std::vector<std::string>& args) {
  Options o = parseOptions("standin-pool", args, "");
  if (o.operands.size() != 1) usageFail("standin-pool", "missing pool name\n");
  const std::string& name = o.operands[0];
  std::string why = nameProblem(name, kFilesystem, true);
  // A filesystem name may have slashes, so the pool restriction is tested separately, and only if
  // the general check found nothing.
  if (why.empty() && name.find('/') != std::string::npos) why = "pool name may not contain '/'";
  if (!why.empty()) fail("cannot create '" + name + "': " + why + "\n");
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  if (st.pools.count(name)) fail("cannot create '" + name + "': pool already exists\n");
  makePool(st, name);
  root.save(st);
  return 0;
}

int cmdCreate(const std::vector<std::string>& args) {
  Options o = parseOptions("create", args, "pPnuvo:");
  if (o.operands.empty()) usageFail("create", "missing filesystem argument\n");
  if (o.operands.size() > 1) usageFail("create", "too many arguments\n");
  const std::string& name = o.operands[0];
  std::string what = "cannot create '" + name + "'";
  std::string why = nameProblem(name, kFilesystem, true);
  if (!why.empty()) fail(what + ": " + why + "\n");
  auto props = parseProps("create", o.all('o'), what);
  if (o.has('n')) return 0;
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  if (st.find(name)) fail(what + ": dataset already exists\n");
  std::string pool = poolOf(name);
  if (!st.pools.count(pool)) {
    // Stand-in convenience: the first create of a pool name (or -p below a new pool) makes the pool.
    if (name == pool || o.has('p')) makePool(st, pool);
    else fail(what + ": no such pool '" + pool + "'\n");
  }
  if (!st.find(name)) {
    std::string parent = parentOf(name);
    if (!st.find(parent)) {
      if (!o.has('p')) fail(what + ": parent does not exist\n");
      std::vector<std::string> chain;
      for (std::string p = parent; !p.empty() && !st.find(p); p = parentOf(p)) chain.push_back(p);
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) makeFilesystem(st, *it);
    }
    Dataset& d = makeFilesystem(st, name);
    try {
      setupEncryption(st, d, props, what);
    } catch (const Failure&) {
      removeAll(root.dataDir(name));
      throw;
    }
    applyProps(st, d, props, what);
  } else {
    Dataset& d = *st.find(name);
    setupEncryption(st, d, props, what);
    applyProps(st, d, props, what);
  }
  root.save(st);
  return 0;
}

namespace {

// Pairs in the order given; a repeated name is refused as the real parseprop() does.
std::vector<std::pair<std::string, std::string>> propPairs(const std::vector<std::string>& list, int status,
                                                           const std::string& command) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : list) {
    size_t eq = kv.find('=');
    std::string problem;
    if (eq == std::string::npos) problem = "missing '=' for property=value argument\n";
    std::string k = kv.substr(0, eq);
    for (const auto& p : out)
      if (problem.empty() && p.first == k) problem = "property '" + k + "' specified multiple times\n";
    if (!problem.empty()) {
      if (status == 2) usageFail(command, problem);
      fail(problem, status);
    }
    out.push_back({k, kv.substr(eq + 1)});
  }
  return out;
}

// Why the pairs cannot be set on an object of this kind ("" when they can), checked in the order given
// as the real zfs_valid_proplist() does: only user properties apply to snapshots.
std::string setProblem(const std::vector<std::pair<std::string, std::string>>& pairs, bool snapshot) {
  for (const auto& [k, v] : pairs) {
    if (k == "standin:synthetic") {
      if (snapshot) return "this property can not be modified for snapshots";
      continue;
    }
    if (validUserProperty(k)) {
      std::string why = userPropertyProblem(k, v);
      if (!why.empty()) return why;
      continue;
    }
    if (!knownNativeProperty(k)) return "invalid property '" + k + "'";
    if (snapshot) return "this property can not be modified for snapshots";
    if (readOnlyProperty(k)) return "'" + k + "' is readonly";
  }
  return "";
}

}  // namespace

int cmdSet(const std::vector<std::string>& args) {
  Options o = parseOptions("set", args, "u");
  if (o.operands.size() < 2) usageFail("set", o.operands.empty() ? "missing arguments\n" : "missing dataset name(s)\n");
  std::vector<std::string> kvs;
  std::vector<std::string> names;
  for (const auto& a : o.operands) (a.find('=') != std::string::npos && names.empty() ? kvs : names).push_back(a);
  if (kvs.empty()) usageFail("set", "missing '=' for property=value argument\n");
  if (names.empty()) usageFail("set", "missing dataset name(s)\n");
  auto pairs = propPairs(kvs, 2, "set");
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  // Each object is set on its own (all its pairs or none); a failure is reported and the rest go on.
  int rc = 0;
  for (const auto& n : names) {
    std::string err = openError(st, n, kFilesystem | kSnapshot);
    if (err.empty()) {
      ParsedName pn = parseName(n);
      std::string why = setProblem(pairs, pn.delim == '@');
      if (!why.empty()) err = "cannot set property for '" + n + "': " + why + "\n";
    }
    if (!err.empty()) {
      std::fputs(err.c_str(), stderr);
      rc = 1;
      continue;
    }
    ParsedName pn = parseName(n);
    Dataset& ds = *st.find(pn.dataset);
    if (pn.delim == '@') {
      Snapshot& snap = *ds.findSnapshot(pn.leaf);
      for (const auto& [k, v] : pairs) snap.props[k] = v;
      continue;
    }
    // keylocation belongs to an encryption root's key object.
    std::string keyloc, why;
    for (const auto& [k, v] : pairs) {
      if (k != "keylocation") continue;
      keyloc = v;
      if (v != "none" && !validKeylocation(v)) why = "invalid keylocation";
      else if (ds.encryption.empty() && v != "none") why = "keylocation must be 'none' for unencrypted datasets";
      else if (!ds.encryption.empty() && v == "none") why = "keylocation must not be 'none' for encrypted datasets";
      else if (!ds.encryption.empty() && !ds.crypt) why = "keylocation can only be set on encryption roots";
    }
    if (!why.empty()) {
      std::fputs(("cannot set property for '" + n + "': " + why + "\n").c_str(), stderr);
      rc = 1;
      continue;
    }
    std::map<std::string, std::string> props;
    for (const auto& [k, v] : pairs)
      if (k != "keylocation") props[k] = v;
    if (ds.crypt && !keyloc.empty()) ds.crypt->keylocation = keyloc;
    applyProps(st, ds, props, "cannot set property for '" + n + "'");
  }
  root.save(st);
  return rc;
}

// ---- inherit ------------------------------------------------------------

int cmdInherit(const std::vector<std::string>& args) {
  Options o = parseOptions("inherit", args, "rS");
  if (o.operands.empty()) usageFail("inherit", "missing property argument\n");
  if (o.operands.size() < 2) usageFail("inherit", "missing dataset argument\n");
  const std::string prop = o.operands[0];
  const bool received = o.has('S'), recurse = o.has('r');
  const bool user = !knownNativeProperty(prop);
  if (!user) {
    if (readOnlyProperty(prop)) fail(prop + " property is read-only\n");
    if (!inheritable(prop) && !received) {
      std::string msg = "'" + prop + "' property cannot be inherited\n";
      if (prop == "quota" || prop == "reservation" || prop == "refquota" || prop == "refreservation")
        msg += "use 'zfs set " + prop + "=none' to clear\nuse 'zfs inherit -S " + prop + "' to revert to received value\n";
      fail(msg);
    }
  } else if (!validUserProperty(prop)) {
    usageFail("inherit", "invalid property '" + prop + "'\n");
  } else if (prop == "standin:synthetic") {
    fail("'" + prop + "' property cannot be inherited\n");
  }
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  int rc = 0;
  for (const auto& n : std::vector<std::string>(o.operands.begin() + 1, o.operands.end())) {
    std::string err = openError(st, n, kFilesystem | kSnapshot);
    if (!err.empty()) {
      std::fputs(err.c_str(), stderr);
      rc = 1;
      continue;
    }
    // With -r: the filesystem, its descendants and all their snapshots; for a snapshot, the
    // snapshots of that name below it.
    ParsedName pn = parseName(n);
    std::vector<std::string> targets = {n};
    if (recurse) {
      std::vector<std::string> below = st.descendants(pn.dataset);
      if (pn.delim == '@') {
        for (const auto& d : below)
          if (st.find(d)->findSnapshot(pn.leaf)) targets.push_back(d + "@" + pn.leaf);
      } else {
        std::vector<std::string> all = {pn.dataset};
        all.insert(all.end(), below.begin(), below.end());
        targets.clear();
        for (const auto& d : all) {
          targets.push_back(d);
          for (const auto& s : st.find(d)->snapshots) targets.push_back(d + "@" + s.name);
        }
      }
    }
    for (const auto& t : targets) {
      ParsedName tn = parseName(t);
      Dataset& ds = *st.find(tn.dataset);
      if (tn.delim != '@') {
        ds.props.erase(prop);
        continue;
      }
      if (user) {
        ds.findSnapshot(tn.leaf)->props.erase(prop);
      } else if (!recurse) {
        // Native properties are never set on a snapshot; a recursive inherit passes over them.
        std::fputs(("cannot inherit " + prop + " for '" + t + "': property does not apply to datasets of this type\n").c_str(),
                   stderr);
        rc = 1;
      }
    }
  }
  root.save(st);
  return rc;
}

// ---- snapshot -----------------------------------------------------------

namespace {

// A snapshot of an encrypted filesystem keeps its sealed form besides its files (these only while the
// key is loaded, for a filesystem received raw). Without the key nothing new can be sealed: the
// snapshot takes the sealed form of the newest one, which must then hold what the head holds.
void sealedSnapshot(State& st, Dataset& ds, Snapshot& s, const std::string& dir) {
  Root& root = Root::get();
  KeyMaterial k;
  bool loaded = loadedKeys(st, ds, k);
  const Snapshot* prev = ds.snapshots.empty() ? nullptr : &ds.snapshots.back();
  s.raw = true;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!loaded) {
    if (ds.receivedRaw) {
      // Its head is its newest snapshot.
      if (prev) {
        linkRaw(root.rawDir(prev->storeId), root.rawDir(s.storeId));
        s.referenced = prev->referenced;
      } else {
        std::filesystem::create_directories(root.rawDir(s.storeId), ec);
        writeRawIndex(root.rawDir(s.storeId) + "/index.json", {});
      }
      return;
    }
    Content head = headContent(st, ds);
    if (!prev || !snapshotContent(*prev).sameAs(head))
      fail("zfs (stand-in): cannot snapshot '" + ds.name + "': it changed and its key is not loaded, which the "
           "stand-in needs to seal the change\n");
  }
  Manifest m = copyTree(root.dataDir(ds.name), dir + "/tree", childDirNames(st, ds.name));
  numberEntries(ds, m);
  writeFileAtomic(dir + "/manifest.json", manifestToJson(m));
  Content c;
  c.files = m;
  s.referenced = c.bytes();
  if (!loaded) {
    linkRaw(root.rawDir(prev->storeId), root.rawDir(s.storeId));
    return;
  }
  Content prevContent = prev && prev->raw ? snapshotContent(*prev) : Content{};
  sealSnapshot(k, c, dir + "/tree", root.rawDir(s.storeId), prev && prev->raw ? &prevContent : nullptr,
               prev ? root.rawDir(prev->storeId) : "");
}

}  // namespace


int cmdSnapshot(const std::vector<std::string>& args) {
  Options o = parseOptions("snapshot", args, "ro:");
  if (o.operands.empty()) usageFail("snapshot", "missing snapshot argument\n");
  auto props = propPairs(o.all('o'), 1, "snapshot");
  // The real libzfs checks them under this (oddly spaced) heading before any name is looked at.
  std::string why = setProblem(props, true);
  if (!why.empty()) fail("cannot create snapshots : " + why + "\n");
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  std::vector<std::string> targets;
  for (const auto& arg : o.operands) {
    size_t at = arg.find('@');
    if (at == std::string::npos) usageFail("snapshot");
    std::string fs = arg.substr(0, at), snap = arg.substr(at + 1);
    std::string err = openError(st, fs, kFilesystem);
    if (!err.empty()) fail(err + usageText("snapshot"), 2);
    targets.push_back(arg);
    if (o.has('r'))
      for (const auto& d : st.descendants(fs)) targets.push_back(d + "@" + snap);
  }
  bool many = targets.size() > 1 || o.has('r');
  for (const auto& t : targets) {
    std::string why = nameProblem(t, kSnapshot, true);
    if (!why.empty()) fail("cannot create snapshot '" + t + "': " + why + "\n" + (many ? "no snapshots were created\n" : ""));
    ParsedName pn = parseName(t);
    if (st.find(pn.dataset)->findSnapshot(pn.leaf))
      fail("cannot create snapshot '" + t + "': dataset already exists\n" + (many ? "no snapshots were created\n" : ""));
    // A filesystem a partial receive created is inconsistent until the receive completes.
    const auto& recv = st.find(pn.dataset)->recv;
    if (recv && recv->newfs)
      fail("cannot create snapshot '" + t + "': dataset is busy\n" + (many ? "no snapshots were created\n" : ""));
  }
  // One txg for the whole set, as the kernel takes them together.
  std::map<std::string, uint64_t> txgs;
  for (const auto& t : targets) {
    ParsedName pn = parseName(t);
    std::string pool = poolOf(pn.dataset);
    if (!txgs.count(pool)) txgs[pool] = st.nextTxg(pool);
    Dataset& ds = *st.find(pn.dataset);
    Snapshot s;
    s.name = pn.leaf;
    s.guid = randomU64();
    s.createtxg = txgs[pool];
    s.creation = nowSeconds();
    s.objsetid = st.nextObjset++;
    s.storeId = randomId();
    for (const auto& [k, v] : props) s.props[k] = v;
    std::string dir = root.snapDir(s.storeId);
    if (!ds.encryption.empty()) {
      sealedSnapshot(st, ds, s, dir);
    } else if (ds.synthetic) {
      s.synthetic = true;
      s.synSize = ds.synSize;
      s.synSeed = ds.synSeed;
      s.synObj = ds.synObj;
      s.referenced = ds.synSize;
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
    } else {
      Manifest m = copyTree(root.dataDir(ds.name), dir + "/tree", childDirNames(st, ds.name));
      numberEntries(ds, m);
      writeFileAtomic(dir + "/manifest.json", manifestToJson(m));
      Content c;
      c.files = m;
      s.referenced = c.bytes();
    }
    ds.snapshots.push_back(s);
  }
  root.save(st);
  return 0;
}

// ---- bookmark -----------------------------------------------------------

int cmdBookmark(const std::vector<std::string>& args) {
  Options o = parseOptions("bookmark", args, "");
  if (o.operands.empty()) usageFail("bookmark", "missing source argument\n");
  if (o.operands.size() < 2) usageFail("bookmark", "missing bookmark argument\n");
  if (o.operands.size() > 2) usageFail("bookmark", "too many arguments\n");
  std::string source = o.operands[0], book = o.operands[1];
  if (source.find_first_of("@#") == std::string::npos)
    usageFail("bookmark", "invalid source name '" + source + "': must contain a '@' or '#'\n");
  if (book.find('#') == std::string::npos)
    usageFail("bookmark", "invalid bookmark name '" + book + "': must contain a '#'\n");
  if (source[0] == '@' || source[0] == '#') {
    if (book[0] == '#') usageFail("bookmark", "either source or bookmark must be specified as full dataset paths");
    source = book.substr(0, book.find('#')) + source;
  } else if (book[0] == '#') {
    book = source.substr(0, source.find_first_of("@#")) + book;
  }
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  std::string err = openError(st, source, source.find('@') != std::string::npos ? kSnapshot : kBookmark);
  if (!err.empty()) fail(err + usageText("bookmark"), 2);
  std::string what = "cannot create bookmark '" + book + "': ";
  if (!nameProblem(book, kBookmark, true).empty()) fail(what + "invalid argument\n");
  ParsedName src = parseName(source), bm = parseName(book);
  if (poolOf(src.dataset) != poolOf(bm.dataset)) fail(what + "bookmark is in a different pool\n");
  Dataset* target = st.find(bm.dataset);
  if (!target) fail(what + "dataset does not exist\n");
  if (bm.dataset != src.dataset) fail(what + "source is not an ancestor of the new bookmark's dataset\n");
  if (target->findBookmark(bm.leaf)) fail(what + "bookmark exists\n");
  Dataset& ds = *st.find(src.dataset);
  Bookmark b;
  b.name = bm.leaf;
  b.storeId = randomId();
  if (src.delim == '@') {
    const Snapshot& s = *ds.findSnapshot(src.leaf);
    b.guid = s.guid;
    b.createtxg = s.createtxg;
    b.creation = s.creation;
    b.referenced = s.referenced;
    b.synthetic = s.synthetic;
    b.synSize = s.synSize;
    b.synSeed = s.synSeed;
    b.synObj = s.synObj;
    b.raw = s.raw;
    // A filesystem received raw keeps no names in the clear: its bookmarks remember only the sealed form's index.
    if (!s.synthetic && !ds.receivedRaw)
      writeFileAtomic(root.markFile(b.storeId), readWholeFile(root.snapDir(s.storeId) + "/manifest.json"));
    if (s.raw) writeFileAtomic(root.markRawFile(b.storeId), readWholeFile(root.rawDir(s.storeId) + "/index.json"));
  } else {
    const Bookmark& o2 = *ds.findBookmark(src.leaf);
    std::string store = b.storeId;
    b = o2;
    b.name = bm.leaf;
    b.storeId = store;
    if (!o2.synthetic && !ds.receivedRaw) writeFileAtomic(root.markFile(b.storeId), readWholeFile(root.markFile(o2.storeId)));
    if (o2.raw) writeFileAtomic(root.markRawFile(b.storeId), readWholeFile(root.markRawFile(o2.storeId)));
  }
  target->bookmarks.push_back(b);
  root.save(st);
  return 0;
}

// ---- destroy ------------------------------------------------------------

int cmdDestroy(const std::vector<std::string>& args) {
  Options o = parseOptions("destroy", args, "dfnpRrv");
  if (o.operands.empty()) usageFail("destroy", "missing dataset argument\n");
  if (o.operands.size() > 1) usageFail("destroy", "too many arguments\n");
  std::string name = o.operands[0];
  bool dry = o.has('n'), verbose = o.has('v'), parsable = o.has('p'), recurse = o.has('r') || o.has('R');
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  size_t at = name.find('@'), pound = name.find('#');
  if (at != std::string::npos) {
    std::string fs = name.substr(0, at), snapList = name.substr(at + 1);
    std::string err = openError(st, fs, kFilesystem);
    if (!err.empty()) fail(err);
    std::vector<std::string> fss = {fs};
    if (recurse)
      for (const auto& d : st.descendants(fs)) fss.push_back(d);
    // Snapshots named after the @: a comma list of names or first%last ranges.
    std::vector<std::pair<std::string, std::string>> victims;
    for (const auto& f : fss) {
      Dataset& ds = *st.find(f);
      for (const auto& part : splitComma(snapList)) {
        size_t pct = part.find('%');
        if (pct == std::string::npos) {
          if (ds.findSnapshot(part)) victims.push_back({f, part});
          continue;
        }
        // A range names nothing when an end it gives does not exist, or its ends come the wrong way round.
        std::string a = part.substr(0, pct), b = part.substr(pct + 1);
        const size_t none = ds.snapshots.size();
        size_t first = a.empty() ? 0 : none, last = b.empty() ? none : none + 1;
        for (size_t i = 0; i < ds.snapshots.size(); i++) {
          if (!a.empty() && ds.snapshots[i].name == a) first = i;
          if (!b.empty() && ds.snapshots[i].name == b) last = i + 1;
        }
        if (first < none && last <= none)
          for (size_t i = first; i < last; i++) victims.push_back({f, ds.snapshots[i].name});
      }
    }
    if (victims.empty()) fail("could not find any snapshots to destroy; check snapshot names.\n");
    // A snapshot named twice (a,a or overlapping ranges) is one snapshot to destroy; what is freed is
    // what the chosen snapshots hold together, as the kernel destroys them in one go.
    {
      std::set<std::pair<std::string, std::string>> seenVictims;
      std::vector<std::pair<std::string, std::string>> unique;
      for (const auto& v : victims)
        if (seenVictims.insert(v).second) unique.push_back(v);
      victims = unique;
    }
    // The base of a partial incremental receive holds its hidden clone (FS/%recv).
    for (const auto& [f, sn] : victims) {
      Dataset& ds = *st.find(f);
      if (!ds.recv || ds.recv->newfs || !ds.recv->fromguid || ds.findSnapshot(sn)->guid != ds.recv->fromguid) continue;
      if (!o.has('R'))
        fail("cannot destroy '" + f + "@" + sn + "': snapshot has dependent clones\nuse '-R' to destroy the following datasets:\n" +
             f + "/%recv\n");
      if (!dry) dropPartial(ds);
    }
    uint64_t reclaim = 0;
    for (const auto& f : fss) {
      Dataset& ds = *st.find(f);
      std::set<size_t> idx;
      for (size_t i = 0; i < ds.snapshots.size(); i++)
        for (const auto& [vf, vs] : victims)
          if (vf == f && vs == ds.snapshots[i].name) idx.insert(i);
      if (!idx.empty()) reclaim += snapshotsUsed(st, ds, idx);
    }
    for (const auto& [f, s] : victims) {
      if (verbose) std::printf("%s %s@%s\n", dry ? "would destroy" : "will destroy", f.c_str(), s.c_str());
      if (parsable) std::printf("destroy\t%s@%s\n", f.c_str(), s.c_str());
    }
    if (verbose) std::printf("%s %s\n", dry ? "would reclaim" : "will reclaim", humanSize(reclaim).c_str());
    if (parsable) std::printf("reclaim\t%llu\n", static_cast<unsigned long long>(reclaim));
    if (dry) return 0;
    for (const auto& [f, s] : victims) {
      Dataset& ds = *st.find(f);
      for (size_t i = 0; i < ds.snapshots.size(); i++)
        if (ds.snapshots[i].name == s) {
          destroySnapshot(ds, i);
          break;
        }
    }
    root.save(st);
    return 0;
  }
  if (pound != std::string::npos) {
    if (dry) fail("dryrun is not supported with bookmark\n", 255);
    if (o.has('d')) fail("defer destroy is not supported with bookmark\n", 255);
    if (recurse) fail("recursive is not supported with bookmark\n", 255);
    ParsedName pn = parseName(name);
    Dataset* ds = st.find(pn.dataset);
    if (!ds || !ds->findBookmark(pn.leaf)) fail("bookmark '" + name + "' does not exist.\n");
    destroyBookmark(*ds, pn.leaf);
    root.save(st);
    return 0;
  }
  std::string err = openError(st, name, kFilesystem);
  if (!err.empty()) fail(err);
  if (!recurse && name.find('/') == std::string::npos)
    fail("cannot destroy '" + name + "': operation does not apply to pools\n"
         "use 'zfs destroy -r " + name + "' to destroy all datasets in the pool\n"
         "use 'zpool destroy " + name + "' to destroy the pool itself\n");
  Dataset& target = *st.find(name);
  std::vector<std::string> deps;
  for (const auto& s : target.snapshots) deps.push_back(name + "@" + s.name);
  for (const auto& d : st.descendants(name)) {
    deps.push_back(d);
    for (const auto& s : st.find(d)->snapshots) deps.push_back(d + "@" + s.name);
  }
  if (!recurse && !deps.empty()) {
    std::string msg = "cannot destroy '" + name + "': filesystem has children\nuse '-r' to destroy the following datasets:\n";
    for (const auto& d : deps) msg += d + "\n";
    fail(msg);
  }
  std::vector<std::string> doomed = st.descendants(name);
  std::reverse(doomed.begin(), doomed.end());
  doomed.push_back(name);
  for (const auto& d : doomed) {
    if (verbose) std::printf("%s %s\n", dry ? "would destroy" : "will destroy", d.c_str());
    if (parsable) std::printf("destroy\t%s\n", d.c_str());
  }
  if (dry) return 0;
  for (const auto& d : doomed) {
    Dataset& ds = *st.find(d);
    while (!ds.snapshots.empty()) destroySnapshot(ds, ds.snapshots.size() - 1);
    while (!ds.bookmarks.empty()) destroyBookmark(ds, ds.bookmarks.back().name);
    dropPartial(ds);
    if (ds.crypt) dropLoadedKeys(ds);
    removeAll(root.dataDir(d));
    st.datasets.erase(d);
  }
  if (name.find('/') == std::string::npos) st.pools.erase(name);
  root.save(st);
  return 0;
}

// ---- rollback -----------------------------------------------------------

int cmdRollback(const std::vector<std::string>& args) {
  Options o = parseOptions("rollback", args, "rRf");
  if (o.operands.size() != 1) usageFail("rollback", o.operands.empty() ? "missing dataset argument\n" : "too many arguments\n");
  const std::string& name = o.operands[0];
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  std::string err = openError(st, name, kSnapshot);
  if (!err.empty()) fail(err);
  ParsedName pn = parseName(name);
  Dataset& ds = *st.find(pn.dataset);
  size_t idx = 0;
  for (size_t i = 0; i < ds.snapshots.size(); i++)
    if (ds.snapshots[i].name == pn.leaf) idx = i;
  if (idx + 1 < ds.snapshots.size() && !o.has('r') && !o.has('R')) {
    std::string msg = "cannot rollback to '" + name + "': more recent snapshots or bookmarks exist\nuse '-r' to force deletion of the following snapshots and bookmarks:\n";
    for (size_t i = idx + 1; i < ds.snapshots.size(); i++) msg += pn.dataset + "@" + ds.snapshots[i].name + "\n";
    fail(msg);
  }
  while (ds.snapshots.size() > idx + 1) destroySnapshot(ds, ds.snapshots.size() - 1);
  // Bookmarks newer than the snapshot go too, as with the real -r.
  for (size_t i = ds.bookmarks.size(); i-- > 0;)
    if (ds.bookmarks[i].createtxg > ds.snapshots[idx].createtxg) destroyBookmark(ds, ds.bookmarks[i].name);
  const Snapshot& s = ds.snapshots[idx];
  std::string data = root.dataDir(ds.name);
  clearDir(data, childDirNames(st, ds.name));
  ds.synthetic = s.synthetic;
  ds.synSize = s.synSize;
  ds.synSeed = s.synSeed;
  ds.synObj = s.synObj;
  // A child dataset keeps its folder even if the snapshot has an entry of that name.
  if (!s.synthetic) copyTree(root.snapTree(s.storeId), data, childDirNames(st, ds.name));
  root.save(st);
  return 0;
}

// ---- stand-in helpers ---------------------------------------------------

int cmdStandinPath(const std::vector<std::string>& args) {
  Options o = parseOptions("standin-path", args, "");
  if (o.operands.size() != 1) usageFail("standin-path", "missing dataset argument\n");
  const std::string& name = o.operands[0];
  Root& root = Root::get();
  root.lockShared();
  State st = root.load();
  std::string err = openError(st, name, kFilesystem | kSnapshot);
  if (!err.empty()) fail(err);
  ParsedName pn = parseName(name);
  Dataset& ds = *st.find(pn.dataset);
  if (!ds.encryption.empty() && !keyLoaded(st, ds)) fail("zfs (stand-in): cannot read '" + name + "': encryption key not loaded\n");
  if (pn.delim == '@') {
    Snapshot& s = *ds.findSnapshot(pn.leaf);
    if (s.synthetic) fail("zfs (stand-in): '" + name + "' is synthetic and has no files\n");
    std::printf("%s\n", root.snapTree(s.storeId).c_str());
  } else {
    if (ds.synthetic) fail("zfs (stand-in): '" + name + "' is synthetic and has no files\n");
    std::printf("%s\n", root.dataDir(ds.name).c_str());
  }
  return 0;
}

int cmdStandinDigest(const std::vector<std::string>& args) {
  Options o = parseOptions("standin-digest", args, "");
  if (o.operands.size() != 1) usageFail("standin-digest", "missing dataset argument\n");
  const std::string& name = o.operands[0];
  Root& root = Root::get();
  root.lockShared();
  State st = root.load();
  std::string err = openError(st, name, kAnyType);
  if (!err.empty()) fail(err);
  ParsedName pn = parseName(name);
  Dataset& ds = *st.find(pn.dataset);
  if (!ds.encryption.empty() && !keyLoaded(st, ds)) fail("zfs (stand-in): cannot read '" + name + "': encryption key not loaded\n");
  Content c;
  if (pn.delim == '@') c = snapshotContent(*ds.findSnapshot(pn.leaf));
  else if (pn.delim == '#') c = bookmarkContent(*ds.findBookmark(pn.leaf));
  else c = headContent(st, ds);
  std::string text = c.synthetic ? "synthetic " + u64s(c.synSize) + " " + u64s(c.synSeed) : manifestToJson(c.files, false);
  std::printf("%s\n", sha256Hex(text.data(), text.size()).c_str());
  return 0;
}

}  // namespace standin
