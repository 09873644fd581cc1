// Storage keys: how the key of a new stream is built and which keys belong to
// a client's storage area. Every check that keeps one client's upload, download
// or rotation away from another client's data goes through here.
#pragma once

#include <string>
#include <string_view>

#include "common/codec.h"

namespace floe::storage {

// Whose data a key is checked against: the client id (the object prefix) and
// the client's configured dataset (the local pool area).
struct Area {
  std::string clientID;
  std::string dataset;
};

// The server's local time as 2024-05-01_13:45:09, the time part of new keys.
std::string keyTime();

// CLIENT/DATASETNAME_TIME.zfs, with ".lz4" appended for a compressed stream.
std::string objectKey(const Area& area, const std::string& datasetName, const std::string& when, bool compressed);
// The same with the suffix of the codec: ".lz4", ".zst" or none.
std::string objectKey(const Area& area, const std::string& datasetName, const std::string& when, StreamCodec codec);
// DATASET@CLIENT_TIME: a snapshot of the client's own dataset.
std::string localKey(const Area& area, const std::string& when);
// DATASET/chain_TIME@CLIENT_TIME: the first snapshot of a new chain, in a
// dataset of its own below the client's, so that a full stream never meets
// (or has to destroy) the snapshots of an older chain.
std::string localChainKey(const Area& area, const std::string& when);
// LOCATION@CLIENT_TIME: the next snapshot in the dataset `location` (the
// client's dataset or one of its chain datasets).
std::string localKeyIn(const Area& area, const std::string& location, const std::string& when);
// The dataset part of a local key ("" without "@").
std::string localDatasetOf(std::string_view key);

// An object name below "CLIENT/" with no "." or ".." segment, which some party
// on the way to the store could resolve to a name outside that prefix.
bool inObjectArea(const Area& area, std::string_view key);
// A snapshot name of the client's own dataset: "DATASET@..." (a dataset that
// merely starts with the same letters, "DATASET2@...", is another one), or of
// one of its chain datasets, "DATASET/chain_X@...", one level below it.
bool inLocalArea(const Area& area, std::string_view key);

// Why a client cannot be stored on the local pool under this id and dataset
// ("" when it can): its snapshots are named DATASET@CLIENT_TIME, so the id
// must be a valid ZFS name component (letters, digits, "-", "_", ".", ":"
// and space) and the dataset a valid ZFS dataset name, with room for the
// key's time and chain dataset within ZFS's 255 bytes.
std::string localNameProblem(std::string_view clientID, std::string_view dataset);

// Whether the local backend may be handed a recorded key: one it stored
// itself (recorded as local), or one inside the client's own dataset. An
// object name recorded for the bucket can read like another client's snapshot.
bool localMayTake(const Area& area, std::string_view recordedType, std::string_view key);

}  // namespace floe::storage
