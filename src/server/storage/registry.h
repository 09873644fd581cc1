// The stores of this server by recorded storage type, built once at start-up.
// Handlers, rotation, the administration API and the console ask it which
// backend serves a client or a record; none of them compares the type text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/backend.h"

namespace floe {

// What a backend is chosen for; the fallback rules differ between them.
enum class StorageUse {
  kNegotiate,     // the key and method handed out for a client's next upload
  kReceive,       // storing an upload stream of the client
  kExisting,      // downloading or rotating out what is already stored
  kAdminRemoval,  // an administrator deletes records: remove their stored data too?
};

// A kind as the choice sees it: whether a backend of it runs on this server.
struct KindState {
  std::string type;
  bool configured = false;
  bool adminRemovesData = false;
};

// The rule, apart from the backends: the type of the backend that serves
// `type` for `use`, or none.
// - Receive: only a configured backend of exactly that type.
// - Negotiate: that backend; a known kind that is not configured gets none
//   (the client is refused); any other text gets the fallback.
// - Existing: that backend, otherwise the fallback (an "s3" record on a server
//   without S3 is served by the local backend, behind its ownership check).
// - AdminRemoval: that backend, and only when its kind removes data with records.
std::optional<std::string> chooseStorageType(const std::vector<KindState>& kinds, std::string_view fallback,
                                             std::string_view type, StorageUse use);

class StorageRegistry {
 public:
  // Start-up only. A null backend records a kind this server knows but does
  // not run; the first backend added with `fallback` serves what no other does.
  void add(const StorageKind& kind, std::unique_ptr<StorageBackend> backend, bool fallback = false);

  // The backend for `type`, or null (see chooseStorageType).
  StorageBackend* choose(std::string_view type, StorageUse use) const;
  // The kind recorded as `type`, configured or not.
  const StorageKind* kind(std::string_view type) const;
  // Every known kind, in the order added.
  std::vector<const StorageKind*> kinds() const;
  // The type a new client gets when none is given.
  std::string defaultType() const;
  // The type the first, seeded client gets: the default kind when this
  // server runs it, else the fallback.
  std::string seedType() const;
  // How the streams recorded as `type` chain: as their kind declares; a type
  // no kind knows is served by the fallback store, and chains as its streams do.
  chains::ChainModel chainModel(std::string_view type) const;
  // The backends this server runs, in the order added.
  std::vector<StorageBackend*> configured() const;
  // The backend that serves what no other does, or null.
  StorageBackend* fallback() const { return choose(fallback_, StorageUse::kExisting); }

 private:
  struct Entry {
    const StorageKind* kind;
    std::unique_ptr<StorageBackend> backend;
  };
  std::vector<Entry> entries_;
  std::string fallback_;
};

}  // namespace floe
