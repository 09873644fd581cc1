// Counters, gauges and histograms with labels, rendered in the Prometheus
// text exposition format (version 0.0.4). Updates are lock-free atomics on
// the hot paths (one upload, one request); only the first use of a new label
// set and a scrape take a family's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace floe::metrics {

// Label values in the order of the family's label names.
using LabelValues = std::vector<std::string>;

class Counter {
 public:
  // Counters only go up: a negative or NaN amount is ignored.
  void inc(double amount = 1);
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  void inc(double amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  void dec(double amount = 1) { value_.fetch_sub(amount, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Raises a gauge for the lifetime of the object (uploads in progress, open
// connections), so every way out of a scope lowers it again.
class GaugeHold {
 public:
  explicit GaugeHold(Gauge& g) : g_(&g) { g_->inc(); }
  ~GaugeHold() { g_->dec(); }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;

 private:
  Gauge* g_;
};

class Histogram {
 public:
  // `bounds`: the upper bounds of the buckets, ascending; +Inf is implied.
  explicit Histogram(std::vector<double> bounds);
  void observe(double v);

  const std::vector<double>& bounds() const { return bounds_; }
  // Cumulative counts per bound, the +Inf bucket last (equal to count()).
  std::vector<uint64_t> cumulativeCounts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, +Inf last
  std::atomic<double> sum_{0};
};

enum class Type { kCounter, kGauge, kHistogram };

class FamilyBase {
 public:
  FamilyBase(std::string name, std::string help, Type type, std::vector<std::string> labelNames)
      : name_(std::move(name)), help_(std::move(help)), type_(type), labelNames_(std::move(labelNames)) {}
  virtual ~FamilyBase() = default;
  const std::string& name() const { return name_; }
  Type type() const { return type_; }
  const std::vector<std::string>& labelNames() const { return labelNames_; }
  virtual void render(std::string& out) const = 0;

 protected:
  // The label set written out: `values` cut or padded to the label names.
  LabelValues fit(const LabelValues& values) const;
  void header(std::string& out) const;
  std::string labelText(const LabelValues& values, const char* extraName = nullptr,
                        const std::string& extraValue = {}) const;

  std::string name_, help_;
  Type type_;
  std::vector<std::string> labelNames_;
};

template <typename M>
class Family : public FamilyBase {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
         std::function<std::unique_ptr<M>()> make)
      : FamilyBase(std::move(name), std::move(help), type, std::move(labelNames)), make_(std::move(make)) {
    if (labelNames_.empty()) with({});  // a family without labels always shows its one value
  }

  // The child for these label values, created at first use. The reference
  // stays valid until remove() or clear() drops that child.
  M& with(const LabelValues& values) {
    LabelValues key = fit(values);
    std::lock_guard lock(mu_);
    auto& slot = children_[key];
    if (!slot) slot = make_();
    return *slot;
  }
  // The one child of a family without labels.
  M& get() { return with({}); }
  void remove(const LabelValues& values) {
    LabelValues key = fit(values);
    std::lock_guard lock(mu_);
    children_.erase(key);
  }
  // Drops every child; for gauges that are filled afresh at each scrape.
  void clear() {
    std::lock_guard lock(mu_);
    children_.clear();
  }
  void render(std::string& out) const override;

 private:
  std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<LabelValues, std::unique_ptr<M>> children_;  // ordered: the output is stable
};

template <>
void Family<Counter>::render(std::string& out) const;
template <>
void Family<Gauge>::render(std::string& out) const;
template <>
void Family<Histogram>::render(std::string& out) const;

class Registry {
 public:
  // Names must be valid metric and label names; a program that registers an
  // invalid one, or one name twice with different types or labels, is
  // stopped at once with a message (these names are constants of the code).
  Family<Counter>& counter(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family<Gauge>& gauge(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family<Histogram>& histogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                               std::vector<std::string> labels = {});

  // Runs before every render, to fill values that are read at scrape time
  // (figures kept in the database). Collectors run one scrape at a time.
  void onCollect(std::function<void()> collector);

  // The whole exposition: families in registration order, children in label order.
  std::string render();

 private:
  FamilyBase* find(const std::string& name, Type type, const std::vector<std::string>& labels);

  std::mutex mu_;          // the family list
  std::mutex collectMu_;   // one scrape's collectors at a time
  std::vector<std::unique_ptr<FamilyBase>> families_;
  std::vector<std::function<void()>> collectors_;
};

// The registry of the running server.
Registry& global();

// The Content-Type of the text format.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

bool validMetricName(std::string_view name);
bool validLabelName(std::string_view name);
// A sample value: integers without exponent, otherwise the shortest text
// that reads back to the same double; "+Inf", "-Inf", "NaN".
std::string formatValue(double v);
// Escapes of the format: in HELP text \ and line feed; in label values
// also the double quote. Invalid UTF-8 becomes U+FFFD.
std::string escapeHelp(std::string_view s);
std::string escapeLabelValue(std::string_view s);

// Bucket bounds start, start*factor, ... (count of them).
std::vector<double> exponentialBuckets(double start, double factor, int count);

}  // namespace floe::metrics
