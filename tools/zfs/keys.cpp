// `zfs load-key`, `zfs unload-key`, `zfs mount` and `zfs unmount` as the real tool has them, and the
// files of filesystems received raw, which exist in the clear only while their key is loaded.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cli.h"
#include "crypt.h"
#include "raw.h"

namespace standin {

std::string unsealViews(State& st, Dataset& ds, const KeyMaterial& k) {
  if (!ds.receivedRaw) return "";
  Root& root = Root::get();
  for (const auto& s : ds.snapshots) {
    std::string dir = root.snapDir(s.storeId);
    if (!s.raw || !readWholeFile(dir + "/manifest.json").empty()) continue;
    removeAll(dir + "/tree");
    Content c;
    std::string why = unsealSnapshot(k, root.rawDir(s.storeId), dir + "/tree", c);
    if (!why.empty()) {
      removeAll(dir + "/tree");
      return why;
    }
    writeFileAtomic(dir + "/manifest.json", manifestToJson(c.files));
  }
  std::string data = root.dataDir(ds.name);
  clearDir(data, childDirNames(st, ds.name));
  if (!ds.snapshots.empty()) copyTree(root.snapTree(ds.snapshots.back().storeId), data, childDirNames(st, ds.name));
  return "";
}

void dropViews(State& st, Dataset& ds) {
  if (!ds.receivedRaw) return;
  Root& root = Root::get();
  for (const auto& s : ds.snapshots) {
    if (!s.raw) continue;
    removeAll(root.snapDir(s.storeId) + "/tree");
    ::unlink((root.snapDir(s.storeId) + "/manifest.json").c_str());
  }
  clearDir(root.dataDir(ds.name), childDirNames(st, ds.name));
}

namespace {

// The datasets whose key comes from this encryption root.
std::vector<Dataset*> underRoot(State& st, const Dataset& root) {
  std::vector<Dataset*> out;
  for (auto& [n, d] : st.datasets)
    if (d.encroot == root.name && !d.encryption.empty()) out.push_back(&d);
  return out;
}

// Encryption roots to act on: the one named (with -r also those below it), or all with -a.
std::vector<std::string> keyTargets(State& st, const Options& o, const std::string& command, const std::string& errPrefix,
                                    int& rc) {
  std::vector<std::string> names;
  if (o.has('a')) {
    if (!o.operands.empty()) usageFail(command, "cannot specify dataset with -a\n");
    for (auto& [n, d] : st.datasets)
      if (d.crypt) names.push_back(n);
    return names;
  }
  if (o.operands.size() != 1) usageFail(command, o.operands.empty() ? "missing dataset name\n" : "too many arguments\n");
  const std::string& name = o.operands[0];
  Dataset* ds = st.find(name);
  if (!ds || name.find_first_of("@#") != std::string::npos) {
    std::fprintf(stderr, "cannot open '%s': dataset does not exist\n", name.c_str());
    rc = 1;
    return names;
  }
  if (ds->encryption.empty()) fail(errPrefix + "Encryption not enabled for dataset '" + name + "'.\n");
  if (!ds->crypt && !o.has('r')) {
    std::string verb = command == "load-key" ? "loaded" : "unloaded";
    fail(errPrefix + "Keys must be " + verb + " for encryption root of '" + name + "' (" + ds->encroot + ").\n");
  }
  if (ds->crypt) names.push_back(name);
  if (o.has('r'))
    for (const auto& d : st.descendants(name))
      if (st.find(d)->crypt) names.push_back(d);
  return names;
}

// Loads one root's key: read from its keylocation (or -L), checked by unwrapping.
bool loadOne(State& st, Dataset& root, const std::string& location, bool noop) {
  const std::string prefix = "Key load error: ";
  if (keyLoaded(st, root) && !noop) {
    std::fputs((prefix + "Key already loaded for '" + root.name + "'.\n").c_str(), stderr);
    return false;
  }
  const Crypt& c = *root.crypt;
  std::string loc = location.empty() ? c.keylocation : location;
  if (!validKeylocation(loc)) {
    std::fputs((prefix + "Invalid keylocation.\n").c_str(), stderr);
    return false;
  }
  std::string key;
  try {
    key = readUserKey(loc, c.keyformat, prefix, root.name, false);
  } catch (const Failure& f) {
    std::fputs(f.message.c_str(), stderr);
    return false;
  }
  KeyMaterial k;
  if (!unwrapKeys(c, key, k)) {
    std::fputs((prefix + "Incorrect key provided for '" + root.name + "'.\n").c_str(), stderr);
    return false;
  }
  if (noop) return true;
  storeLoadedKeys(root, k);
  for (Dataset* d : underRoot(st, root)) {
    std::string why = unsealViews(st, *d, k);
    if (!why.empty()) {
      std::fputs(("zfs (stand-in): cannot unseal '" + d->name + "': " + why + "\n").c_str(), stderr);
      return false;
    }
  }
  return true;
}

}  // namespace

int cmdLoadKey(const std::vector<std::string>& args) {
  Options o = parseOptions("load-key", args, "anrL:");
  std::string location = o.has('L') ? o.all('L').back() : "";
  if (!location.empty() && !validKeylocation(location)) usageFail("load-key", "invalid keylocation '" + location + "'\n");
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  int rc = 0;
  std::vector<std::string> names = keyTargets(st, o, "load-key", "Key load error: ", rc);
  size_t loaded = 0;
  for (const auto& n : names) {
    if (loadOne(st, *st.find(n), location, o.has('n'))) loaded++;
    else rc = 1;
  }
  if (o.has('a') || o.has('r'))
    std::printf("%zu / %zu key(s) successfully %s\n", loaded, names.size(), o.has('n') ? "verified" : "loaded");
  root.save(st);
  return rc;
}

int cmdUnloadKey(const std::vector<std::string>& args) {
  Options o = parseOptions("unload-key", args, "ar");
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  int rc = 0;
  const std::string prefix = "Key unload error: ";
  std::vector<std::string> names = keyTargets(st, o, "unload-key", prefix, rc);
  size_t unloaded = 0;
  for (const auto& n : names) {
    Dataset& r = *st.find(n);
    std::string why;
    if (!keyLoaded(st, r)) why = "Key already unloaded for '" + n + "'.";
    for (Dataset* d : underRoot(st, r)) {
      if (!why.empty()) break;
      // The key cannot go while a filesystem that uses it is mounted.
      if (d->mounted) why = "'" + n + "' is busy.";
      else if (d->receivedRaw && !d->snapshots.empty() && !headContent(st, *d).sameAs(snapshotContent(d->snapshots.back())))
        why = "'" + d->name + "' changed since its newest snapshot (the stand-in keeps a filesystem received raw only "
              "sealed; snapshot it first)";
    }
    if (!why.empty()) {
      std::fputs((prefix + why + "\n").c_str(), stderr);
      rc = 1;
      continue;
    }
    for (Dataset* d : underRoot(st, r)) dropViews(st, *d);
    dropLoadedKeys(r);
    unloaded++;
  }
  if (o.has('a') || o.has('r')) std::printf("%zu / %zu key(s) successfully unloaded\n", unloaded, names.size());
  root.save(st);
  return rc;
}

int cmdMount(const std::vector<std::string>& args) {
  Options o = parseOptions("mount", args, "lvfO");
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  if (o.operands.empty()) {
    for (auto& [n, d] : st.datasets)
      if (d.mounted) {
        std::string mp;
        for (const auto& l : allProperties(st, n))
          if (l.name == "mountpoint") mp = l.value;
        std::printf("%-30s  %s\n", n.c_str(), mp.c_str());
      }
    return 0;
  }
  if (o.operands.size() > 1) usageFail("mount", "too many arguments\n");
  const std::string& name = o.operands[0];
  Dataset* ds = st.find(name);
  if (!ds || name.find_first_of("@#") != std::string::npos) fail("cannot open '" + name + "': dataset does not exist\n");
  const std::string what = "cannot mount '" + name + "': ";
  if (ds->mounted) fail(what + "filesystem already mounted\n");
  auto cm = ds->props.find("canmount");
  if (cm != ds->props.end() && cm->second == "off") fail(what + "'canmount' property is set to 'off'\n");
  if (!ds->encryption.empty() && !keyLoaded(st, *ds)) {
    if (!o.has('l')) fail(what + "encryption key not loaded\n");
    Dataset* r = encryptionRoot(st, *ds);
    if (!r || !loadOne(st, *r, "", false)) return 1;
  }
  ds->mounted = true;
  root.save(st);
  return 0;
}

int cmdUnmount(const std::vector<std::string>& args) {
  Options o = parseOptions("unmount", args, "fu");
  if (o.operands.size() != 1) usageFail("unmount", o.operands.empty() ? "missing filesystem argument\n" : "too many arguments\n");
  const std::string& name = o.operands[0];
  Root& root = Root::get();
  root.lockExclusive();
  State st = root.load();
  Dataset* ds = st.find(name);
  if (!ds || name.find_first_of("@#") != std::string::npos) fail("cannot open '" + name + "': dataset does not exist\n");
  if (!ds->mounted) fail("cannot unmount '" + name + "': not currently mounted\n");
  ds->mounted = false;
  root.save(st);
  return 0;
}

}  // namespace standin
