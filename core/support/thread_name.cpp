/*
 * Gives the calling thread a name through pthread, shortened first to what the kernel accepts.
 */
#include "core/support/thread_name.h"

#include <pthread.h>

namespace lumivar::core {

void name_this_thread(std::string_view name) {
  char buf[kMaxThreadNameBytes + 1] = {};
  // A longer name would make pthread_setname_np fail with ERANGE. copy adds no terminator, so the
  // zeroed extra byte ends the string: "lumivar-data-punch" becomes "lumivar-data-pu".
  name.copy(buf, kMaxThreadNameBytes);
  pthread_setname_np(pthread_self(), buf);
}

}  // namespace lumivar::core
