// The float16 instances over an FP8 cache: the two decode kernels that convert the cache on
// its way into shared memory, and the five combine kernels of the type.
#include "vexel_mla/decode_launch.h"

namespace vexel {

template void run_mha_fwd_splitkv_mla<cutlass::half_t, kMlaHeadDim, cutlass::float_e4m3_t>(
    FwdMlaParams&, platform::Stream);

}  // namespace vexel
