// How long one listing takes on a reused connection (the gateway's
// tcp_nodelay shows here): N ListObjects of a bucket of a few objects, one
// after the other through one client, after one to open the connection.
//   floe_s3_list_bench ENDPOINT ACCESS_KEY SECRET_KEY BUCKET N
// Prints "listing MS ms" (the median).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "server/storage/s3_client.h"
#include "server/storage/s3_listing.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ENDPOINT ACCESS_KEY SECRET_KEY BUCKET N\n", argv[0]);
    return 2;
  }
  auto c = floe::s3::Client::create(argv[1], argv[2], argv[3], false);
  if (!c.ok()) return 1;
  (void)(*c)->createBucket(argv[4]);
  for (int i = 0; i < 5; ++i) (void)(*c)->putObject(argv[4], "client1/o" + std::to_string(i), "x", "text/plain");
  int n = std::stoi(argv[5]);
  std::vector<double> ms;
  for (int i = 0; i <= n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto keys = floe::s3::listObjectKeys(**c, argv[4], "client1/");
    double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!keys.ok()) {
      std::fprintf(stderr, "%s\n", keys.error().message().c_str());
      return 1;
    }
    if (i > 0) ms.push_back(d);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("listing %.2f ms\n", ms[ms.size() / 2]);
  return 0;
}
