#include "server/storage/checkpoint_text.h"

#include <nlohmann/json.hpp>

namespace floe::storage {

std::string checkpointText(const StoreCheckpoint& cp) {
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& p : cp.parts) parts.push_back({{"number", p.number}, {"etag", p.etag}, {"size", p.size}});
  nlohmann::json j = {{"key", cp.key},           {"volume", cp.volume},         {"object_key", cp.objectKey},
                      {"upload_id", cp.uploadId}, {"parts", parts},              {"stored", cp.stored},
                      {"decoded", cp.decoded},    {"volume_start", cp.volumeStart}, {"first_part", cp.firstPart},
                      {"digest_state", cp.digestState}};
  return j.dump();
}

std::optional<StoreCheckpoint> checkpointFromText(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  StoreCheckpoint cp;
  try {
    cp.key = j.at("key").get<std::string>();
    cp.volume = j.at("volume").get<int>();
    cp.objectKey = j.at("object_key").get<std::string>();
    cp.uploadId = j.at("upload_id").get<std::string>();
    for (const auto& p : j.at("parts")) {
      cp.parts.push_back({p.at("number").get<int>(), p.at("etag").get<std::string>(), p.at("size").get<int64_t>()});
    }
    cp.stored = j.at("stored").get<int64_t>();
    cp.decoded = j.at("decoded").get<int64_t>();
    cp.volumeStart = j.at("volume_start").get<int64_t>();
    cp.firstPart = j.at("first_part").get<uint64_t>();
    cp.digestState = j.at("digest_state").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return cp;
}

}  // namespace floe::storage
