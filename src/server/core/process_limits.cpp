#include "server/core/process_limits.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

namespace floe {

uint64_t prepareProcessLimits() {
  ::signal(SIGXFSZ, SIG_IGN);
  // Large buffers (headers near their limit, transfer buffers) are mapped
  // and given back whole when freed. Left to itself the allocator raises this
  // threshold after the first such free, and every connection thread's arena
  // then keeps the fragments of its growing buffers.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace floe
