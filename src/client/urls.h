// How floesend turns SERVER_URL and the server's answers into request URLs.
#pragma once

#include <string>
#include <string_view>

namespace floe::client {

// SERVER_URL, a "/" unless it already ends with one, then "upload".
std::string negotiationURL(std::string_view serverURL);

// SERVER_URL without its trailing "/"s, then the upload path named by the
// server (given a leading "/" if it has none). The upload path is
// percent-encoded as a URL path, so a client id with a blank, "%" or
// non-ASCII bytes reaches the server's path decoder unchanged.
std::string streamURL(std::string_view serverURL, std::string_view uploadURL);

// SERVER_URL unchanged, then "/status?client_id=…" with the id escaped for a
// query; the key goes in the X-API-Key header, never in a URL (URLs end up
// in proxy and access logs).
std::string statusURL(std::string_view serverURL, std::string_view clientID);

// SERVER_URL without its trailing "/"s: what the paths below are joined to.
std::string serverBase(std::string_view serverURL);

// "/restore-plan/<client>?snapshot=<id>", for "latest" with
// "&dataset=<ds>" (the newest of that dataset) when a dataset is given.
std::string restorePlanURL(std::string_view serverURL, std::string_view clientID, std::string_view snapshot,
                           std::string_view dataset);
// "/snapshots/<client>", "?dataset=<ds>" for one dataset's only.
std::string snapshotListURL(std::string_view serverURL, std::string_view clientID, std::string_view dataset = "");
// A page of it: at most `limit` records, below the row `cursor` ("" from the newest).
std::string snapshotPageURL(std::string_view serverURL, std::string_view clientID, std::string_view dataset,
                            int64_t limit, std::string_view cursor);
// A download path from a restore plan ("/download?…"), on the configured
// server only: the key travels with it.
std::string downloadURL(std::string_view serverURL, std::string_view path);

// application/x-www-form-urlencoded: a blank becomes "+", every byte other
// than letters, digits and "-_.~" becomes %XX.
std::string queryEscape(std::string_view s);

// Percent-encodes the bytes a URL path cannot carry as they are ("%",
// blanks, "?", "#", controls, non-ASCII, ...); "/" and the path's own
// punctuation stay.
std::string pathEscape(std::string_view s);

}  // namespace floe::client
