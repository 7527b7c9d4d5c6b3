// The bfloat16 instances of the sparse decode: over gathered 16-bit rows and over FP8 records,
// each with the five combine kernels of the type.
#include "vexel_mla/decode_launch.h"

namespace vexel {

template void run_mla_decode_sparse<cutlass::bfloat16_t, GatheredRows<cutlass::bfloat16_t>>(
    FwdMlaParams&, platform::Stream);
template void run_mla_decode_sparse<cutlass::bfloat16_t, GatheredRecords>(FwdMlaParams&,
                                                                          platform::Stream);

}  // namespace vexel
