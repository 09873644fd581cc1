// Storage keys: how the key of a new stream is built and which keys belong to
// a client's storage area. Every check that keeps one client's upload, download
// or rotation away from another client's data goes through here.
#pragma once

#include <string>
#include <string_view>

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
// DATASET@CLIENT_TIME: a snapshot of the client's own dataset.
std::string localKey(const Area& area, const std::string& when);

// An object name below "CLIENT/" with no "." or ".." segment, which some party
// on the way to the store could resolve to a name outside that prefix.
bool inObjectArea(const Area& area, std::string_view key);
// A snapshot name of the client's own dataset: "DATASET@..." (a dataset that
// merely starts with the same letters, "DATASET2@...", is another one).
bool inLocalArea(const Area& area, std::string_view key);

// Whether the local backend may be handed a recorded key: one it stored
// itself (recorded as local), or one inside the client's own dataset. An
// object name recorded for the bucket can read like another client's snapshot.
bool localMayTake(const Area& area, std::string_view recordedType, std::string_view key);

}  // namespace floe::storage
