// The instruction-layer test kernels, built for sm_90a (compile check: they cannot run here).
#include "tests/cpp/instruction_kernels.h"

namespace vexel::testing {

template __global__ void product_kernel<cutlass::bfloat16_t>(ProductParams);
template __global__ void product_kernel<cutlass::half_t>(ProductParams);
template __global__ void register_product_kernel<cutlass::bfloat16_t, 64>(ProductParams);
template __global__ void register_product_kernel<cutlass::bfloat16_t, 128>(ProductParams);
template __global__ void register_product_kernel<cutlass::bfloat16_t, 192>(ProductParams);
template __global__ void register_product_kernel<cutlass::half_t, 128>(ProductParams);
template __global__ void operand_layout_kernel<platform::Major::K, platform::Major::K>(
    OperandParams);
template __global__ void operand_layout_kernel<platform::Major::MN, platform::Major::MN>(
    OperandParams);

}  // namespace vexel::testing
