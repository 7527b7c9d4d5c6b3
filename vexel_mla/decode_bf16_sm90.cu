// The bfloat16 instances of the attention kernels: the entry point brings in the two decode
// kernels and the five combine kernels of the type.
#include "vexel_mla/decode_launch.h"

namespace vexel {

template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kMlaHeadDim>(FwdMlaParams&,
                                                                        platform::Stream);

}  // namespace vexel
