#include "common/allocator.h"

#include <malloc.h>

namespace qorva {

void tune_allocator() {
  // By default glibc parks small freed blocks in "fast bins" without
  // merging them. A registry of a million entries freed that way is merged
  // all at once by the next large request, and the next map is then built
  // from its scattered pieces, which makes freeing that one slow as well.
  // Merging each block as it is freed costs less over a registration's
  // loads and saves (see bench/registry_bench).
  mallopt(M_MXFAST, 0);
}

}  // namespace qorva
