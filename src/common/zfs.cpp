#include "common/zfs.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "common/bounded_queue.h"
#include "common/encoding.h"
#include "common/strings.h"

namespace floe::zfs {

namespace {

// "<exit error>: "<command line>" => <stderr>", the one failure form of the
// commands whose stderr is captured. The tool tells a missing dataset,
// snapshot or bookmark, or a name already taken, only in its message
// ("cannot open 'x': dataset does not exist", "…: dataset already exists");
// it is read here once, into the error's code.
Error commandError(const RunResult& r) {
  ErrorCode code = r.err.find("does not exist") != std::string::npos  ? ErrorCode::kNotFound
                   : r.err.find("already exists") != std::string::npos ? ErrorCode::kExists
                                                                        : ErrorCode::kNone;
  return Error(r.error->message() + ": " + quote(r.commandLine) + " => " + r.err, code);
}

Result<std::string> run(const std::vector<std::string>& argv) {
  RunResult r = runCapture(argv, Capture::kSeparate);
  if (!r.ok()) return commandError(r);
  return std::move(r.out);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) i++;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) i++;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The lines of a command's output, without their newlines (no empty last one).
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

Error parseIntError(const std::string& s, const char* why) {
  return Error("strconv.ParseInt: parsing " + quote(s) + ": " + why);
}

// Decimal int64 with an optional sign, as strconv.ParseInt(s, 10, 64) reads it.
Result<int64_t> parseInt64(const std::string& s) {
  bool outOfRange = false;
  auto v = floe::parseInt64(s, &outOfRange);
  if (!v) return parseIntError(s, outOfRange ? "value out of range" : "invalid syntax");
  return *v;
}

}  // namespace

Result<int64_t> parseNumericProperty(const std::string& value) {
  if (value == "-") return int64_t{0};
  return parseInt64(value);
}

Result<Dataset> getDataset(const std::string& name) {
  auto out = run({"zfs", "get", "-Hp", "all", name});
  if (!out.ok()) return out.error();
  Dataset ds;
  ds.name = name;
  for (std::string_view line : lines(*out)) {
    auto f = fields(line);
    if (f.size() < 3) continue;
    ds.properties[std::string(f[1])] = std::string(f[2]);
  }
  auto used = ds.properties.find("used");
  if (used != ds.properties.end()) {
    auto v = parseNumericProperty(used->second);
    if (!v.ok()) return v.error();
    ds.used = *v;
  }
  return ds;
}

Result<uint64_t> guid(const std::string& name) {
  auto out = run({"zfs", "get", "-Hp", "guid", name});
  if (!out.ok()) return out.error();
  std::string_view text = *out;
  auto f = fields(text.substr(0, text.find('\n')));
  if (f.size() < 3 || f[1] != "guid") return Error("no guid in the output of zfs get for " + name);
  auto v = parseUint64(f[2]);
  if (!v || *v == 0) return Error("invalid guid " + std::string(f[2]) + " of " + name);
  return *v;
}

Status rollback(const std::string& snapshot) {
  auto out = run({"zfs", "rollback", snapshot});
  if (!out.ok()) return out.error();
  return okStatus();
}

Result<std::vector<SnapshotEntry>> listSnapshots(const std::string& dataset) {
  auto listed = run({"zfs", "list", "-H", "-p", "-t", "snapshot", "-o", "name,guid", "-s", "createtxg", "-r", dataset});
  if (!listed.ok()) return listed.error();
  std::vector<SnapshotEntry> out;
  for (std::string_view line : lines(*listed)) {
    size_t tab = line.rfind('\t');
    if (tab == std::string_view::npos) continue;
    SnapshotEntry e;
    e.name = std::string(line.substr(0, tab));
    std::string_view g = line.substr(tab + 1);
    e.guid = parseUint64(g).value_or(0);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<SnapshotRow>> listSnapshotColumns(const std::string& dataset,
                                                     const std::vector<std::string>& columns) {
  std::string cols = "name";
  for (const auto& c : columns) cols += "," + c;
  std::vector<std::string> argv = {"zfs", "list", "-H", "-p", "-t", "snapshot", "-o", cols, "-s", "createtxg"};
  // No dataset: every snapshot of every pool.
  if (!dataset.empty()) {
    argv.push_back("-r");
    argv.push_back(dataset);
  }
  auto listed = run(argv);
  if (!listed.ok()) return listed.error();
  std::vector<SnapshotRow> out;
  for (std::string_view line : lines(*listed)) {
    SnapshotRow row;
    size_t start = 0;
    bool first = true;
    for (;;) {
      size_t tab = line.find('\t', start);
      std::string_view cell = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
      if (first) {
        row.name = std::string(cell);
        first = false;
      } else {
        row.values.emplace_back(cell);
      }
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (row.values.size() != columns.size()) continue;
    out.push_back(std::move(row));
  }
  return out;
}

Status abortReceive(const std::string& dataset) {
  auto out = run({"zfs", "recv", "-A", dataset});
  if (!out.ok()) return out.error();
  return okStatus();
}

Status setProperties(const std::string& name, const std::vector<std::pair<std::string, std::string>>& properties) {
  std::vector<std::string> argv = {"zfs", "set"};
  for (const auto& [k, v] : properties) argv.push_back(k + "=" + v);
  argv.push_back(name);
  auto out = run(argv);
  if (!out.ok()) return out.error();
  return okStatus();
}

Result<std::map<std::string, std::string>> userProperties(const std::string& name) {
  auto out = run({"zfs", "get", "-H", "-p", "-o", "property,value,source", "all", name});
  if (!out.ok()) return out.error();
  std::map<std::string, std::string> props;
  for (std::string_view line : lines(*out)) {
    size_t a = line.find('\t');
    if (a == std::string_view::npos) continue;
    size_t b = line.find('\t', a + 1);
    std::string_view prop = line.substr(0, a);
    if (prop.find(':') == std::string_view::npos) continue;
    std::string_view source = b == std::string_view::npos ? std::string_view() : line.substr(b + 1);
    if (source == "-") continue;  // not set anywhere
    props[std::string(prop)] = std::string(line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
  }
  return props;
}

Result<Dataset> snapshot(const std::string& snapshotName) {
  auto out = run({"zfs", "snapshot", snapshotName});
  if (!out.ok()) return out.error();
  return getDataset(snapshotName);
}

Status destroy(const std::string& name) {
  auto ds = getDataset(name);
  if (!ds.ok()) return ds.error();
  auto out = run({"zfs", "destroy", name});
  if (!out.ok()) return out.error();
  return okStatus();
}

Status destroySnapshots(const std::string& dataset, const std::vector<std::string>& names) {
  if (names.empty()) return okStatus();
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ",") + n;
  auto out = run({"zfs", "destroy", dataset + "@" + list});
  if (!out.ok()) return out.error();
  return okStatus();
}

Status bookmark(const std::string& snapshot, const std::string& bookmark, std::string& output) {
  RunResult r = runCapture({"zfs", "bookmark", snapshot, bookmark}, Capture::kCombined);
  output = std::move(r.out);
  if (!r.ok()) return *r.error;
  return okStatus();
}

Result<std::string> listBookmarks(const std::string& dataset) {
  RunResult r = runCapture({"zfs", "list", "-t", "bookmark", "-o", "name", "-H", "-r", dataset}, Capture::kStdoutOnly);
  if (!r.ok()) return *r.error;
  return std::move(r.out);
}

namespace {
std::vector<std::string> sendArgs(const std::vector<std::string>& lead, const std::string& snapshot,
                                  const std::string& base) {
  std::vector<std::string> argv = lead;
  if (!base.empty()) {
    argv.push_back("-i");
    argv.push_back(base);
  }
  argv.push_back(snapshot);
  return argv;
}
}  // namespace

Result<std::unique_ptr<ChildOutputStream>> send(const std::string& snapshot, const std::string& base, bool raw) {
  SpawnOptions o;
  o.argv = sendArgs(raw ? std::vector<std::string>{"zfs", "send", "-w"} : std::vector<std::string>{"zfs", "send"},
                    snapshot, base);
  o.in = Stdio::kNull;
  o.out = Stdio::kPipe;
  o.err = Stdio::kNull;
  auto c = Child::start(o);
  if (!c.ok()) return c.error();
  return std::make_unique<ChildOutputStream>(std::move(*c));
}

Result<int64_t> sendSize(const std::string& snapshot, const std::string& base, bool raw) {
  std::vector<std::string> lead = {"zfs", "send", "-nP"};
  if (raw) lead.push_back("-w");
  RunResult r = runCapture(sendArgs(lead, snapshot, base), Capture::kSeparate);
  if (!r.ok()) return commandError(r);
  // Tool versions differ in which stream carries the dry-run lines.
  for (const std::string* text : {&r.out, &r.err}) {
    for (std::string_view line : lines(*text)) {
      auto f = fields(line);
      if (f.size() == 2 && f[0] == "size") return parseInt64(std::string(f[1]));
    }
  }
  return Error("no size in the output of " + quote(r.commandLine) + ": " + quote(r.out));
}

namespace {

// Copies a Reader into a child's standard input. The caller's thread reads
// (and, for a decompressing Reader, decompresses) while a second thread writes
// the pipe, so the two overlap; a few fixed buffers bound the memory.
class StdinFeeder {
 public:
  static constexpr size_t kBufferSize = 4 << 20;
  static constexpr size_t kHandOff = 1 << 20;  // hand a buffer over once it holds this much
  static constexpr int kBuffers = 4;  // one filling, one held back, two queued or in the pipe

  enum class Outcome { kEof, kReadFailed, kWriteFailed };

  explicit StdinFeeder(Child& child, bool keepPartial = false) : child_(child), keepPartial_(keepPartial) {}

  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };

  ~StdinFeeder() {
    if (writer_.joinable()) {
      full_.cancel();
      writer_.join();
    }
  }

  Outcome run(Reader& in) {
    for (int i = 0; i < kBuffers; i++) (void)free_.push(std::make_unique<char[]>(kBufferSize));
    try {
      writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error& e) {
      error_ = Error(std::string("failed to start the stream writer: ") + e.what());
      return Outcome::kWriteFailed;
    }

    // A filled buffer is handed to the writer only once a later read has
    // delivered more bytes, or the source has ended cleanly. So the last
    // bytes of the stream (the end record the tool commits on) reach the
    // child only after the source proved complete: a cut or corrupt tail
    // can never look like a finished stream.
    Outcome outcome = Outcome::kEof;
    Chunk held;
    // Never waits: no more chunks exist than the queue holds.
    auto push = [&](Chunk c) { (void)full_.push(std::move(c)); };
    while (true) {
      std::optional<std::unique_ptr<char[]>> next = free_.pop();
      if (!next) {  // only a failed write cancels the free buffers
        outcome = Outcome::kWriteFailed;
        break;
      }
      std::unique_ptr<char[]> buf = std::move(*next);
      size_t filled = 0;
      bool eof = false;
      while (filled < kHandOff) {
        auto r = in.read(buf.get() + filled, kBufferSize - filled);
        if (!r.ok()) {
          error_ = r.error();
          outcome = Outcome::kReadFailed;
          break;
        }
        if (*r == 0) {
          eof = true;
          break;
        }
        filled += *r;
        if (held.data) push(std::move(held));
      }
      if (outcome == Outcome::kReadFailed) break;
      if (eof) {
        if (held.data) push(std::move(held));
        if (filled > 0) push({std::move(buf), filled});
        break;
      }
      held = {std::move(buf), filled};
    }

    if (outcome == Outcome::kReadFailed && !keepPartial_) {
      // Kill first: the writer may sit in a write to the pipe, which the dead
      // reader turns into EPIPE. The child must not see a clean end of input.
      child_.kill(SIGKILL);
    }
    // A receive that keeps its partial state is given everything that came
    // before the held-back tail, then an end of input it takes for the cut
    // it is: the tail (which may hold the end record) never reaches it.
    if (outcome == Outcome::kReadFailed && !keepPartial_) full_.cancel();
    full_.finish();
    writer_.join();
    if (outcome == Outcome::kEof && writeFailed_) outcome = Outcome::kWriteFailed;
    if (outcome == Outcome::kWriteFailed && !error_) error_ = writeError_;
    return outcome;
  }

  const Error& error() const { return *error_; }
  bool brokenPipe() const { return brokenPipe_; }

 private:
  // The writer's results are read by run() only after joining it.
  void writeLoop() {
    while (std::optional<Chunk> c = full_.pop()) {
      Status st = child_.writeStdin(c->data.get(), c->size);
      if (!st.ok()) {
        writeError_ = st.error();
        brokenPipe_ = st.error().is(ErrorCode::kBrokenPipe);
        writeFailed_ = true;
        free_.cancel();  // wakes the reader, which stops
        return;
      }
      (void)free_.push(std::move(c->data));
    }
  }

  Child& child_;
  bool keepPartial_ = false;
  std::thread writer_;
  BoundedQueue<std::unique_ptr<char[]>> free_{kBuffers};  // buffers to fill
  BoundedQueue<Chunk> full_{kBuffers};                     // filled, for the writer
  bool writeFailed_ = false, brokenPipe_ = false;
  std::optional<Error> error_, writeError_;
};

}  // namespace

Status recv(const std::string& target, Reader& in, bool force) {
  RecvOptions options;
  options.force = force;
  return recv(target, in, options);
}

Status recv(const std::string& target, Reader& in, const RecvOptions& options) {
  SpawnOptions o;
  o.argv = {"zfs", "recv"};
  if (options.force) o.argv.push_back("-F");
  if (options.resumable) o.argv.push_back("-s");
  for (const char* a : {"-u", "-x", "mountpoint", "-x", "sharenfs", "-x", "sharesmb", "-o", "canmount=noauto"}) {
    o.argv.push_back(a);
  }
  for (const auto& [k, v] : options.setProperties) {
    o.argv.push_back("-o");
    o.argv.push_back(k + "=" + v);
  }
  o.argv.push_back(target);
  o.in = Stdio::kPipe;
  o.out = Stdio::kInherit;
  o.err = Stdio::kInherit;
  auto started = Child::start(o);
  if (!started.ok()) return started.error();
  Child& child = **started;

  StdinFeeder feeder(child, options.resumable);
  switch (feeder.run(in)) {
    case StdinFeeder::Outcome::kEof: {
      Status closed = child.stdinPipe().close();
      Status exited = child.wait();
      if (!exited.ok()) return exited;
      return closed;
    }
    case StdinFeeder::Outcome::kReadFailed:
      if (options.resumable) (void)child.stdinPipe().close();
      (void)child.wait();
      return feeder.error();
    case StdinFeeder::Outcome::kWriteFailed:
      if (feeder.brokenPipe()) {
        // The tool stopped reading: its exit status tells whether it stored the stream.
        child.stdinPipe().reset();
        Status exited = child.wait();
        if (!exited.ok()) return exited;
        return okStatus();
      }
      child.kill(SIGKILL);
      (void)child.wait();
      return feeder.error();
  }
  return okStatus();
}

Status ping(std::chrono::milliseconds limit) {
  SpawnOptions o;
  o.argv = {"zfs", "list", "-H", "-o", "name", "-d", "0"};
  o.out = Stdio::kPipe;
  o.errToOut = true;
  auto started = Child::start(o);
  if (!started.ok()) return started.error();
  Child& child = **started;
  // Only what fits here is kept for the message; the rest is read away so
  // that the tool never blocks on a full pipe.
  std::string output;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + limit;
  const int fd = child.stdoutPipe().get();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.kill(SIGKILL);
      (void)child.wait();
      return Error(strf("zfs list did not answer within %lld ms", static_cast<long long>(limit.count())));
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 4096) output.append(buf, static_cast<size_t>(n));
  }
  Status st = child.wait();
  if (!st.ok()) return Error(st.error().message() + ": " + quote(child.commandLine()) + " => " + output);
  return okStatus();
}

}  // namespace floe::zfs
