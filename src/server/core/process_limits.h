// Process-wide settings the server makes before anything else runs.
#pragma once

#include <cstdint>

namespace floe {

// Raises the soft limit on open descriptors to the hard one (every connection
// costs several; running out must not come from a low default soft limit),
// and ignores SIGXFSZ, so that a write past a file size limit fails as an
// error the writer reports instead of ending the process, and has large
// allocations given back to the system when freed. Returns the soft
// descriptor limit now in force.
uint64_t prepareProcessLimits();

}  // namespace floe
