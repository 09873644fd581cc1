// The database file holds key and password hashes: only its owner may read it.
#pragma once

#include <string>

namespace floe::db {

// Creates `path` empty with mode 0600 when it does not exist yet, so that the
// database (and the journal files the library gives the same mode) never
// exists readable by others, whatever the umask. An existing file keeps its
// mode, which may have been chosen by its operator; when group or others can
// read or write it, a warning names it. URIs and in-memory names are left to
// the library. Failures are left for the library's own open to report.
void preparePrivateFile(const std::string& path);

}  // namespace floe::db
