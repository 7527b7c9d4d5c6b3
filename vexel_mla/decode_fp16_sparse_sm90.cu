// The float16 instance of the sparse decode, over gathered 16-bit rows.
#include "vexel_mla/decode_launch.h"

namespace vexel {

template void run_mla_decode_sparse<cutlass::half_t, GatheredRows<cutlass::half_t>>(
    FwdMlaParams&, platform::Stream);

}  // namespace vexel
