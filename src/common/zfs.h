// The zfs command operations both programs use. Each one runs `zfs` (found on
// PATH, with the caller's environment) as a child process.
//
// Failures of the property read, snapshot and destroy read
//   <exit error>: "<resolved path> zfs <args...>" => <captured stderr>
// e.g. exit status 1: "/usr/sbin/zfs zfs get -Hp all tank/x@y" => cannot open 'tank/x@y': dataset does not exist\n
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "common/process.h"

namespace floe::zfs {

// What a property read returns.
struct Dataset {
  std::string name;
  std::map<std::string, std::string> properties;  // property -> value (first word of the value)
  int64_t used = 0;  // `used` in bytes; "-" (or no used line) counts as 0
};

// `zfs get -Hp all NAME`. Success means NAME exists. A `used` value that is
// neither "-" nor a decimal number fails with the number parser's text:
//   strconv.ParseInt: parsing "abc": invalid syntax
Result<Dataset> getDataset(const std::string& name);

// `zfs snapshot DATASET@NAME`, then a property read of it.
Result<Dataset> snapshot(const std::string& snapshotName);

// A property read of NAME, then `zfs destroy NAME` (no options).
Status destroy(const std::string& name);
// `zfs destroy DATASET@a,b,c`: the named snapshots of one dataset in one
// command (names without the dataset part). Fails like the property read;
// ZFS destroys them together, so when one cannot go (held, cloned) none does.
Status destroySnapshots(const std::string& dataset, const std::vector<std::string>& names);

// `zfs bookmark SNAPSHOT BOOKMARK`. `output` receives standard output and
// standard error together; on failure the error is the exit error alone.
Status bookmark(const std::string& snapshot, const std::string& bookmark, std::string& output);

// `zfs list -t bookmark -o name -H -r DATASET`: its standard output as printed
// (one name per line). Fails with the exit error.
Result<std::string> listBookmarks(const std::string& dataset);

// `zfs send SNAPSHOT`, or `zfs send -i BASE SNAPSHOT` when base is not empty.
// The stream is the child's standard output (standard error discarded); its
// close() reaps the child and returns the exit error. Fails only when the
// tool cannot be found or started.
// With `raw`, `zfs send -w …`: an encrypted dataset's blocks as stored,
// sealed, so that whoever receives the stream never holds the key.
Result<std::unique_ptr<ChildOutputStream>> send(const std::string& snapshot, const std::string& base = "",
                                                bool raw = false);

// `zfs send -nP [-i BASE] SNAPSHOT`: the stream size the tool estimates, from
// its "size\t<N>" line. Fails like the property read ("%s: %q => %s").
Result<int64_t> sendSize(const std::string& snapshot, const std::string& base = "", bool raw = false);

// `zfs recv -F -u -x mountpoint -x sharenfs -x sharesmb -o canmount=noauto TARGET`
// fed from `in`; the tool's stdout and stderr are this program's own. When
// reading `in` fails, the child is killed (so a cut stream is never taken as
// complete) and that read error is returned; otherwise the exit error, if any.
// Without `force` the -F is left out, so the tool refuses (rather than
// destroys) anything that would have to be rolled back.
Status recv(const std::string& target, Reader& in, bool force = true);

// The same with more of the tool's options: `-o PROP=VALUE` for each of
// `setProperties` (set on the received filesystem), `-s` when `resumable` (an
// interrupted receive leaves a resume token instead of nothing).
struct RecvOptions {
  bool force = false;
  bool resumable = false;
  std::vector<std::pair<std::string, std::string>> setProperties;
};
Status recv(const std::string& target, Reader& in, const RecvOptions& options);

// `zfs recv -A DATASET`: discards the partial state an interrupted
// `zfs recv -s` kept.
Status abortReceive(const std::string& dataset);

// `zfs set P1=V1 P2=V2 ... NAME` (all or none, as the tool sets them).
Status setProperties(const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties);

// `zfs list -H -p -t snapshot -o name,COLUMNS -s createtxg -r DATASET`: each
// snapshot (oldest first) with the values of `columns` in their order ("-"
// for a property not set). Fails like listSnapshots.
struct SnapshotRow {
  std::string name;
  std::vector<std::string> values;
};
Result<std::vector<SnapshotRow>> listSnapshotColumns(const std::string& dataset,
                                                     const std::vector<std::string>& columns);

// `zfs get -H -p -o property,value,source all NAME`: the user properties
// (names with a ':') with their values, set on NAME or inherited.
Result<std::map<std::string, std::string>> userProperties(const std::string& name);

// `zfs list -H -p -t snapshot -o name,guid -s createtxg -r DATASET`: every
// snapshot of the dataset and of the datasets below it, with its guid,
// oldest first. Fails with the exit
// error (for example when the dataset does not exist).
// `zfs rollback SNAPSHOT` (no options: only to the dataset's newest
// snapshot, destroying nothing).
Status rollback(const std::string& snapshot);

struct SnapshotEntry {
  std::string name;
  uint64_t guid = 0;
};
Result<std::vector<SnapshotEntry>> listSnapshots(const std::string& dataset);

// `zfs get -Hp guid NAME`: the guid of a snapshot or bookmark (a bookmark
// has the guid of the snapshot it was made from, which is what an
// incremental stream from it names as its base).
Result<uint64_t> guid(const std::string& name);

// `zfs list -H -o name -d 0`: that the tool runs and the kernel module
// answers (the root datasets of every pool are listed). A tool still busy
// after `limit` is killed and the check fails with "zfs list did not answer
// within N ms"; otherwise it fails like the property read.
Status ping(std::chrono::milliseconds limit);

// The number parser used for numeric property values: decimal int64, "-" as 0.
Result<int64_t> parseNumericProperty(const std::string& value);

}  // namespace floe::zfs
