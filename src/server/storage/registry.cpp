#include "server/storage/registry.h"

namespace floe {

std::optional<std::string> chooseStorageType(const std::vector<KindState>& kinds, std::string_view fallback,
                                             std::string_view type, StorageUse use) {
  const KindState* known = nullptr;
  for (const auto& k : kinds) {
    if (k.type == type) known = &k;
  }
  // True only with known set, so the cases below may dereference known once configured holds.
  bool configured = known && known->configured;
  switch (use) {
    case StorageUse::kReceive:
      if (configured) return std::string(type);
      return std::nullopt;
    case StorageUse::kNegotiate:
      if (configured) return std::string(type);
      // With "s3" known but not running, a negotiation gets none, while kExisting below falls
      // back; a text that no entry names gets the fallback in both.
      if (known) return std::nullopt;
      return std::string(fallback);
    case StorageUse::kExisting:
      if (configured) return std::string(type);
      return std::string(fallback);
    case StorageUse::kAdminRemoval:
      if (configured && known->adminRemovesData) return std::string(type);
      return std::nullopt;
  }
  return std::nullopt;
}

void StorageRegistry::add(const StorageKind& kind, std::unique_ptr<StorageBackend> backend, bool fallback) {
  // A null backend never becomes the fallback, and a later candidate does not replace the first.
  if (fallback && backend && fallback_.empty()) fallback_ = kind.type;
  // Only the address of kind is kept, so the object must outlive the registry.
  entries_.push_back({&kind, std::move(backend)});
}

StorageBackend* StorageRegistry::choose(std::string_view type, StorageUse use) const {
  std::vector<KindState> kinds;
  for (const auto& e : entries_) kinds.push_back({e.kind->type, e.backend != nullptr, e.kind->adminRemovesData});
  auto chosen = chooseStorageType(kinds, fallback_, type, use);
  if (!chosen) return nullptr;
  for (const auto& e : entries_) {
    if (e.backend && e.kind->type == *chosen) return e.backend.get();
  }
  return nullptr;
}

const StorageKind* StorageRegistry::kind(std::string_view type) const {
  for (const auto& e : entries_) {
    if (e.kind->type == type) return e.kind;
  }
  return nullptr;
}

std::vector<const StorageKind*> StorageRegistry::kinds() const {
  std::vector<const StorageKind*> out;
  for (const auto& e : entries_) out.push_back(e.kind);
  return out;
}

chains::ChainModel StorageRegistry::chainModel(std::string_view type) const {
  if (const StorageKind* k = kind(type)) return k->chainModel;
  if (const StorageKind* f = kind(fallback_)) return f->chainModel;
  return chains::ChainModel::kStandAlone;
}

std::vector<StorageBackend*> StorageRegistry::configured() const {
  std::vector<StorageBackend*> out;
  for (const auto& e : entries_) {
    if (e.backend) out.push_back(e.backend.get());
  }
  return out;
}

std::string StorageRegistry::seedType() const {
  for (const auto& e : entries_) {
    if (e.kind->consoleDefault && e.backend) return e.kind->type;
  }
  return fallback_;
}

std::string StorageRegistry::defaultType() const {
  for (const auto& e : entries_) {
    if (e.kind->consoleDefault) return e.kind->type;
  }
  return fallback_;
}

}  // namespace floe
