/*
 * Keeps named families of counters, gauges and histograms and prints them as Prometheus text. A
 * Registry hands out families, a family hands out one child per set of label values, and updates
 * to a child are plain atomics. A scrape goes the other way: Registry::render runs the collectors,
 * then lets each family print itself. Locks are taken in the order collectMu_, mu_, then a
 * family's own lock, and collectors run with mu_ released so that they can look up or register
 * families.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/strings.h"

namespace floe::metrics {

namespace {

// Aborts instead of returning an error, so code after a call to it can rely on the check having
// passed.
[[noreturn]] void misuse(const std::string& what) {
  std::fprintf(stderr, "metrics: %s\n", what.c_str());
  std::abort();
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* typeName(Type t) {
  switch (t) {
    case Type::kCounter: return "counter";
    case Type::kGauge: return "gauge";
    case Type::kHistogram: return "histogram";
  }
  return "untyped";
}

}  // namespace

// A digit is accepted anywhere but first: "a:2xx" passes, "2xx" does not.
bool validMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isAlpha(c) || c == '_' || c == ':' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

// Unlike metric names, label names may not contain a colon. One leading underscore is fine.
bool validLabelName(std::string_view name) {
  if (name.empty() || name.rfind("__", 0) == 0) return false;  // "__" names belong to Prometheus itself
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(isAlpha(c) || c == '_' || (i > 0 && isDigit(c)))) return false;
  }
  return true;
}

// Whole numbers below 2^53 print as integers (3.0 gives "3"), fractions in their shortest exact
// form (0.25 gives "0.25").
std::string formatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {  // 2^53: every integer exact
    return strf("%.0f", v == 0 ? 0.0 : v);                           // no "-0"
  }
  // The shortest form of a double needs at most 24 characters, so the buffer cannot be too small
  // and res.ec is not checked.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

namespace {

// Works in one pass, so the backslashes it adds are not escaped again. Going byte by byte is sound
// because the bytes of a multi-byte UTF-8 character are all above the ASCII range and cannot match
// a case here.
std::string escape(std::string_view s, bool quote) {
  std::string valid = toValidUtf8(s);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (quote && c == '"') out += "\\\"";
    else out += c;
  }
  return out;
}

}  // namespace

std::string escapeHelp(std::string_view s) { return escape(s, false); }
std::string escapeLabelValue(std::string_view s) { return escape(s, true); }

// For example (1, 2, 4) gives 1, 2, 4, 8; a count of zero or less gives an empty list.
std::vector<double> exponentialBuckets(double start, double factor, int count) {
  std::vector<double> b;
  double v = start;
  for (int i = 0; i < count; ++i, v *= factor) b.push_back(v);
  return b;
}

void Counter::inc(double amount) {
  // Written as a negation because NaN fails every comparison; "amount < 0" would let it through
  // and the total would stay NaN.
  if (!(amount >= 0)) return;
  value_.fetch_add(amount, std::memory_order_relaxed);
}

// Sorting comes first because std::unique only drops equal neighbours and observe() searches by
// bisection. {5, 1, 5, +Inf} becomes {1, 5} with three counters. bounds_ does not change after
// this, so observe() reads it without a lock.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  // +Inf is the implied last bucket; a listed one would appear twice.
  while (!bounds_.empty() && std::isinf(bounds_.back())) bounds_.pop_back();
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0);
}

void Histogram::observe(double v) {
  // NaN would land in the first bucket and turn the sum into NaN for good.
  if (std::isnan(v)) return;
  // A value equal to a bound belongs to that bound's bucket ("le").
  size_t i = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // With bounds {1, 5}, the values 1, 3 and 9 go to index 0, 1 and 2; an index equal to
  // bounds_.size() is the +Inf bucket.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

// Buckets are stored separately and summed here: {2, 0, 3} becomes {2, 2, 5}. Each counter is
// loaded once, so the result never decreases, even while other threads observe.
std::vector<uint64_t> Histogram::cumulativeCounts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  uint64_t run = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    run += counts_[i].load(std::memory_order_relaxed);
    out[i] = run;
  }
  return out;
}

// With two label names, {"a"} becomes {"a", ""}. Every key of children_ passes through here, which
// lets labelText index values by label name.
LabelValues FamilyBase::fit(const LabelValues& values) const {
  LabelValues v = values;
  v.resize(labelNames_.size());
  return v;
}

void FamilyBase::header(std::string& out) const {
  out += "# HELP " + name_ + " " + escapeHelp(help_) + "\n";
  out += "# TYPE " + name_ + " " + typeName(type_) + "\n";
}

// `values` needs an entry for each label name. extraValue is written unescaped, which suits the
// bucket bounds passed as "le". One label plus a bound gives {backend="x",le="0.5"}; with nothing
// to write the result is empty, without braces.
std::string FamilyBase::labelText(const LabelValues& values, const char* extraName,
                                  const std::string& extraValue) const {
  std::string out;
  for (size_t i = 0; i < labelNames_.size(); ++i) {
    if (!out.empty()) out += ",";
    out += labelNames_[i] + "=\"" + escapeLabelValue(values[i]) + "\"";
  }
  if (extraName) {
    if (!out.empty()) out += ",";
    out += std::string(extraName) + "=\"" + extraValue + "\"";
  }
  return out.empty() ? out : "{" + out + "}";
}

template <>
void Family<Counter>::render(std::string& out) const {
  // Keeps children from being added or removed during the walk; updates to existing children go on
  // meanwhile.
  std::lock_guard lock(mu_);
  if (children_.empty()) return;
  header(out);
  for (const auto& [labels, c] : children_) out += name_ + labelText(labels) + " " + formatValue(c->value()) + "\n";
}

template <>
void Family<Gauge>::render(std::string& out) const {
  std::lock_guard lock(mu_);
  if (children_.empty()) return;
  header(out);
  for (const auto& [labels, g] : children_) out += name_ + labelText(labels) + " " + formatValue(g->value()) + "\n";
}

template <>
void Family<Histogram>::render(std::string& out) const {
  std::lock_guard lock(mu_);
  // A family without children prints nothing, not even its HELP and TYPE lines.
  if (children_.empty()) return;
  header(out);
  for (const auto& [labels, h] : children_) {
    // Counts are read once, so count and the +Inf bucket always agree.
    std::vector<uint64_t> counts = h->cumulativeCounts();
    // counts has one entry more than bounds(), and that last one is labelled +Inf.
    for (size_t i = 0; i < counts.size(); ++i) {
      std::string le = i < h->bounds().size() ? formatValue(h->bounds()[i]) : "+Inf";
      out += name_ + "_bucket" + labelText(labels, "le", le) + " " + std::to_string(counts[i]) + "\n";
    }
    out += name_ + "_sum" + labelText(labels) + " " + formatValue(h->sum()) + "\n";
    out += name_ + "_count" + labelText(labels) + " " + std::to_string(counts.back()) + "\n";
  }
}

// The caller must hold mu_, since this walks families_ without locking. Returns null when the name
// is new.
FamilyBase* Registry::find(const std::string& name, Type type, const std::vector<std::string>& labels) {
  if (!validMetricName(name)) misuse("invalid metric name: " + name);
  for (const auto& l : labels) {
    // "le" is reserved in histograms because render() adds it to each bucket line.
    if (!validLabelName(l) || (type == Type::kHistogram && l == "le")) misuse("invalid label name " + l + " of " + name);
  }
  for (const auto& f : families_) {
    if (f->name() != name) continue;
    // The type check is what makes the callers' static_cast valid. Help text and bucket bounds are
    // not compared: the first registration's stay in force.
    if (f->type() != type || f->labelNames() != labels) misuse("metric registered twice differently: " + name);
    return f.get();
  }
  return nullptr;
}

Family<Counter>& Registry::counter(const std::string& name, const std::string& help,
                                   std::vector<std::string> labels) {
  // Lookup and insertion share one lock, so threads registering the same name get the same family.
  // The returned reference survives growth of families_, which holds pointers.
  std::lock_guard lock(mu_);
  if (auto* f = find(name, Type::kCounter, labels)) return static_cast<Family<Counter>&>(*f);
  auto f = std::make_unique<Family<Counter>>(name, help, Type::kCounter, std::move(labels),
                                             [] { return std::make_unique<Counter>(); });
  auto& ref = *f;
  families_.push_back(std::move(f));
  return ref;
}

Family<Gauge>& Registry::gauge(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  if (auto* f = find(name, Type::kGauge, labels)) return static_cast<Family<Gauge>&>(*f);
  auto f = std::make_unique<Family<Gauge>>(name, help, Type::kGauge, std::move(labels),
                                           [] { return std::make_unique<Gauge>(); });
  auto& ref = *f;
  families_.push_back(std::move(f));
  return ref;
}

Family<Histogram>& Registry::histogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                                       std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  if (auto* f = find(name, Type::kHistogram, labels)) return static_cast<Family<Histogram>&>(*f);
  // The factory keeps its own copy of bounds because it makes children long after this call
  // returns.
  auto f = std::make_unique<Family<Histogram>>(name, help, Type::kHistogram, std::move(labels),
                                               [bounds] { return std::make_unique<Histogram>(bounds); });
  auto& ref = *f;
  families_.push_back(std::move(f));
  return ref;
}

void Registry::onCollect(std::function<void()> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::render() {
  std::lock_guard collect(collectMu_);
  std::vector<std::function<void()>> collectors;
  {
    // Copied so that mu_ is free while collectors run. A collector added during a scrape first
    // runs at the next one.
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  for (auto& c : collectors) c();
  std::string out;
  // Locked again only now, so families registered by a collector are already in this output.
  std::lock_guard lock(mu_);
  for (const auto& f : families_) f->render(out);
  return out;
}

Registry& global() {
  // Never destroyed: connection threads may still count while the process exits.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace floe::metrics
