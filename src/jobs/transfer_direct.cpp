// The transfer functions linked into the binary itself: nothing to load.
#include "jobs/transfer_module.h"

namespace si {

void prepare_transfer() {}

}  // namespace si
