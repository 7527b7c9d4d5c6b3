// The bfloat16 instances of the attention kernels.
#include "vexel_mla/vexel_fwd_mla_kernel.h"

VEXEL_INSTANTIATE_COMBINE_KERNELS(cutlass::bfloat16_t)
