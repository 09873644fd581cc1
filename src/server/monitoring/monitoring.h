// /metrics: the Prometheus scrape endpoint of floekeep. It is reachable only
// when an operator asked for it (a token, or a listener of its own), since
// the per-client figures tell who backs up what and how much.
#pragma once

#include <string>

#include "server/core/server.h"
#include "server/http/http.h"

namespace floe {

class Monitoring {
 public:
  // `token`: the bearer token scrapes must present; "" lets every scrape in
  // (only for a listener of its own). Registers the collector that reads the
  // per-client figures from the database at each scrape.
  Monitoring(Server& server, std::string token);

  void RegisterRoutes(http::Mux& mux);
  void HandleMetrics(http::Request& r, http::ResponseWriter& w);

 private:
  void collect();
  Server& server_;
  std::string token_;
};

// Splits a METRICS_LISTEN value "host:port" ("[::1]:9464", "127.0.0.1:9464",
// ":9464" for all interfaces, "localhost:9464"); false when it is none of these.
bool parseListenAddress(const std::string& value, std::string* host, std::string* port);

}  // namespace floe
