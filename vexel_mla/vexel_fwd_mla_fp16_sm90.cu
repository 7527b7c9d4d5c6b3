// The float16 instances of the attention kernels.
#include "vexel_mla/vexel_fwd_mla_kernel.h"

namespace vexel {

namespace {
using Element = cutlass::half_t;
constexpr int kHeadDimV = 512;
}  // namespace

template VEXEL_GLOBAL void
vexel_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 32>(Vexel_fwd_mla_params);
template VEXEL_GLOBAL void
vexel_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 64>(Vexel_fwd_mla_params);
template VEXEL_GLOBAL void
vexel_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 96>(Vexel_fwd_mla_params);
template VEXEL_GLOBAL void
vexel_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 128>(Vexel_fwd_mla_params);
template VEXEL_GLOBAL void
vexel_fwd_splitkv_mla_combine_kernel<Element, float, int64_t, kHeadDimV, 160>(Vexel_fwd_mla_params);

}  // namespace vexel
