// A store's checkpoint as text, the form the catalogue keeps it in between
// an interrupted upload and its resume.
#pragma once

#include <optional>
#include <string>

#include "server/storage/backend.h"

namespace floe::storage {

std::string checkpointText(const StoreCheckpoint& cp);
// None for a text that is not a checkpoint (the upload is then not resumed).
std::optional<StoreCheckpoint> checkpointFromText(const std::string& text);

}  // namespace floe::storage
