// The metrics unit: values, labels, histograms and the exact text format.
#include "metrics/metrics.h"
#include "metrics/server_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace floe::metrics {
namespace {

TEST(MetricsFormat, NamesValuesAndEscapes) {
  // A colon is allowed in metric names but not in label names, so a:b_c9 passes here while a:b
  // fails below.
  for (const char* ok : {"a", "floekeep_uploads_total", "a:b_c9", "_x"}) EXPECT_TRUE(validMetricName(ok)) << ok;
  for (const char* bad : {"", "9a", "a-b", "a b", "ä"}) EXPECT_FALSE(validMetricName(bad)) << bad;
  for (const char* ok : {"client", "_x", "a9"}) EXPECT_TRUE(validLabelName(ok)) << ok;
  // Prometheus reserves label names that start with two underscores for its own use.
  for (const char* bad : {"", "__name__", "a:b", "9a"}) EXPECT_FALSE(validLabelName(bad)) << bad;

  // A value is written with as few digits as read back to the same double: 0.25 stays short, while
  // 0.1 + 0.2 needs 17 digits to differ from 0.3. Negative zero loses its sign, and a timestamp of
  // ten digits stays out of exponent form.
  struct {
    double v;
    const char* text;
  } values[] = {{0, "0"},       {-0.0, "0"},     {42, "42"},         {-3, "-3"},
                {0.25, "0.25"}, {1e21, "1e+21"}, {0.1 + 0.2, "0.30000000000000004"},
                {1.5e-7, "1.5e-07"}, {std::numeric_limits<double>::infinity(), "+Inf"},
                {-std::numeric_limits<double>::infinity(), "-Inf"}, {std::nan(""), "NaN"},
                {1700000000, "1700000000"}};
  for (const auto& c : values) EXPECT_EQ(formatValue(c.v), c.text);

  EXPECT_EQ(escapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  EXPECT_EQ(escapeHelp("a\"b\\c\nd"), "a\"b\\\\c\\nd");  // quotes stay in HELP
  // The byte ff cannot occur in UTF-8. It becomes U+FFFD, whose encoding is the three bytes ef bf
  // bd.
  EXPECT_EQ(escapeLabelValue("x\xff"), "x\xef\xbf\xbd");  // invalid UTF-8 replaced
}

TEST(MetricsRegistry, RendersTheTextFormat) {
  Registry r;
  auto& uploads = r.counter("t_uploads_total", "Uploads by backend and result.", {"backend", "result"});
  auto& inflight = r.gauge("t_in_progress", "Uploads in progress.");
  auto& perClient = r.gauge("t_client_used_bytes", "Used bytes.\nSecond line with \\.", {"client"});
  // The bounds are given out of order on purpose; the rendered buckets must ascend.
  auto& dur = r.histogram("t_duration_seconds", "Duration.", {1, 0.5, 5}, {"backend"});
  r.gauge("t_never_set", "A labelled family with no children is left out.", {"x"});

  uploads.with({"s3", "success"}).inc();
  // The same label values lead to the same child, so this adds up to 1 + 2 = 3.
  uploads.with({"s3", "success"}).inc(2);
  uploads.with({"local", "failure"}).inc();
  uploads.with({"local", "failure"}).inc(-5);  // counters never go down
  inflight.get().inc();
  inflight.get().inc();
  inflight.get().dec();
  perClient.with({"we\"ird\\id\n"}).set(1024);
  // Buckets are cumulative. 0.5 counts from le 0.5 upwards, 0.7 from le 1, and 100 reaches +Inf
  // alone, which gives 1, 2, 2, 3 and a sum of 101.2.
  dur.with({"s3"}).observe(0.5);  // on a bound: counted in that bucket
  dur.with({"s3"}).observe(0.7);
  dur.with({"s3"}).observe(100);

  // Families appear in the order they were registered, but children are sorted by label value:
  // local comes before s3 although s3 was used first.
  EXPECT_EQ(r.render(),
            "# HELP t_uploads_total Uploads by backend and result.\n"
            "# TYPE t_uploads_total counter\n"
            "t_uploads_total{backend=\"local\",result=\"failure\"} 1\n"
            "t_uploads_total{backend=\"s3\",result=\"success\"} 3\n"
            "# HELP t_in_progress Uploads in progress.\n"
            "# TYPE t_in_progress gauge\n"
            "t_in_progress 1\n"
            "# HELP t_client_used_bytes Used bytes.\\nSecond line with \\\\.\n"
            "# TYPE t_client_used_bytes gauge\n"
            "t_client_used_bytes{client=\"we\\\"ird\\\\id\\n\"} 1024\n"
            "# HELP t_duration_seconds Duration.\n"
            "# TYPE t_duration_seconds histogram\n"
            "t_duration_seconds_bucket{backend=\"s3\",le=\"0.5\"} 1\n"
            "t_duration_seconds_bucket{backend=\"s3\",le=\"1\"} 2\n"
            "t_duration_seconds_bucket{backend=\"s3\",le=\"5\"} 2\n"
            "t_duration_seconds_bucket{backend=\"s3\",le=\"+Inf\"} 3\n"
            "t_duration_seconds_sum{backend=\"s3\"} 101.2\n"
            "t_duration_seconds_count{backend=\"s3\"} 3\n");

  // Registering a name again hands back the same family.
  EXPECT_EQ(&r.counter("t_uploads_total", "again", {"backend", "result"}), &uploads);
}

TEST(MetricsRegistry, CollectorsFillGaugesAtEachScrapeAndClearDropsGoneLabels) {
  Registry r;
  auto& used = r.gauge("t_used_bytes", "Used.", {"client"});
  std::vector<std::pair<std::string, double>> rows = {{"a", 1}, {"b", 2}};
  int scrapes = 0;
  // The callback runs inside render(), before the text is made. It captures rows by reference, so
  // the assignment further down changes what the next scrape reports.
  r.onCollect([&] {
    ++scrapes;
    // Without this, the child for b would keep its last value of 2 after its row is gone.
    used.clear();
    for (auto& [id, v] : rows) used.with({id}).set(v);
  });
  EXPECT_NE(r.render().find("t_used_bytes{client=\"b\"} 2\n"), std::string::npos);
  rows = {{"a", 5}};
  std::string second = r.render();
  EXPECT_EQ(scrapes, 2);
  EXPECT_NE(second.find("t_used_bytes{client=\"a\"} 5\n"), std::string::npos);
  EXPECT_EQ(second.find("client=\"b\""), std::string::npos) << "a deleted client leaves the scrape";
}

TEST(MetricsRegistry, ConcurrentUpdatesAreAllCounted) {
  Registry r;
  auto& c = r.counter("t_total", "n", {"k"});
  // Start 0.001, factor 10, four bounds: 0.001, 0.01, 0.1 and 1, as checked at the end.
  auto& h = r.histogram("t_seconds", "h", exponentialBuckets(0.001, 10, 4));
  auto& g = r.gauge("t_open", "open");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // Two threads share each label value, so creating the child is contended as well as adding
        // to it.
        c.with({t % 2 ? "odd" : "even"}).inc();
        h.get().observe(0.01);
        // Raises the gauge for the rest of the loop body and lowers it on destruction, so the
        // gauge must be back at 0 after the joins.
        GaugeHold hold(g.get());
        if (i % 1000 == 0) (void)r.render();  // scrapes in between are safe
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.with({"even"}).value() + c.with({"odd"}).value(), 40000);
  // The last cumulative count is the +Inf bucket, which holds all 4 * 10000 observations.
  EXPECT_EQ(h.get().cumulativeCounts().back(), 40000u);
  EXPECT_EQ(g.get().value(), 0);
  EXPECT_EQ(h.get().bounds(), (std::vector<double>{0.001, 0.01, 0.1, 1}));
}

TEST(UploadOutcome, OneLineWithEveryFigure) {
  // 3145728 bytes are 3 MiB, and over 1.5 s that makes 2.00 MiB/s. A success carries no error
  // field. The second line below has a duration of zero, for which the rate is given as 0.00
  // instead of being divided.
  EXPECT_EQ(uploadOutcomeLine({"c1", "tank/data", "local", 3 * 1048576, 1.5, true, ""}),
            "upload: client=\"c1\" dataset=\"tank/data\" backend=local bytes=3145728 duration=1.500s "
            "rate=2.00MiB/s result=success");
  // Names and errors cannot break the line.
  EXPECT_EQ(uploadOutcomeLine({"a\nb", "t d", "s3", 0, 0, false, "zfs recv failed: exit status 1\nmore"}),
            "upload: client=\"a\\nb\" dataset=\"t d\" backend=s3 bytes=0 duration=0.000s rate=0.00MiB/s "
            "result=failure error=\"zfs recv failed: exit status 1\\nmore\"");
  // The class is the hundreds digit for valid codes, so 599 is still 5xx. Codes outside the range,
  // such as 0 and 600, share one value, which keeps the set of labels small.
  for (auto [code, cls] : std::vector<std::pair<int, std::string>>{{200, "2xx"}, {301, "3xx"}, {404, "4xx"},
                                                                    {599, "5xx"}, {0, "other"}, {600, "other"}}) {
    EXPECT_EQ(statusClass(code), cls);
  }
}

}  // namespace
}  // namespace floe::metrics
