// The bfloat16 instances of the attention kernels: the entry point brings in the two decode
// kernels and the five combine kernels of the type.
#include "vexel_mla/vexel_fwd_mla_kernel.h"

template void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, vexel::HeadDim>(Vexel_fwd_mla_params&,
                                                                           vexel::platform::Stream);
