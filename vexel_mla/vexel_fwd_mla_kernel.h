// Launch templates of the attention operator: the decode and combine kernels on one stream,
// shared by the per-element-type units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "platform/launch.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/vexel_fwd_mla.h"
#include "vexel_mla/vexel_fwd_mla_combine_kernel.h"
#include "vexel_mla/vexel_fwd_mla_decode_kernel.h"
#include "vexel_mla/vexel_fwd_mla_params.h"
#include "vexel_mla/vexel_fwd_mla_traits.h"

namespace vexel {

using CombineKernel = void (*)(Vexel_fwd_mla_params);

// The combine instance that merges `splits` splits, one of CombineSplitCaps; null for another
// count.
template <typename T, int kHeadDimV, std::size_t... I>
CombineKernel combine_kernel(int splits, std::index_sequence<I...>) {
  CombineKernel kernel = nullptr;
  ((splits == CombineSplitCaps[I]
        ? kernel = &vexel_fwd_splitkv_mla_combine_kernel<T, float, int64_t, kHeadDimV,
                                                         CombineSplitCaps[I]>
        : kernel),
   ...);
  return kernel;
}

// Launch of the decode kernel and then the combine kernel on `stream`; throws LaunchError on a
// violated invariant or a runtime error.
template <typename Kernel_traits, typename SharedStorage>
void run_vexel_splitkv_fwd_mla(Vexel_fwd_mla_params& params, platform::Stream stream) {
  static_assert(detail::check_shared_storage<SharedStorage>());
  using T = typename Kernel_traits::Element;
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  VEXEL_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  auto* kernel = params.is_causal
                     ? &vexel_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>
                     : &vexel_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
  constexpr int kSmemBytes = static_cast<int>(sizeof(SharedStorage));
  // Chosen first, so that more partitions than the largest instance merges enqueue nothing.
  const CombineKernel combine =
      combine_kernel<T, kHeadDimV>(combine_splits_for(params.num_partitions),
                                   std::make_index_sequence<std::size(CombineSplitCaps)>{});
  VEXEL_ASSERT(combine != nullptr);
  VEXEL_CHECK_RUNTIME(platform::set_max_dynamic_shared_memory(kernel, kSmemBytes));
  platform::launch(
      kernel,
      platform::Dim3(static_cast<unsigned>(num_m_block), static_cast<unsigned>(params.num_heads),
                     static_cast<unsigned>(params.num_partitions)),
      platform::Dim3(Kernel_traits::kNThreads), kSmemBytes, stream, params);
  VEXEL_CHECK_LAUNCH();

  const int combine_blocks = params.batch_size * params.num_heads * params.seqlen_q;
  platform::launch(
      combine, platform::Dim3(static_cast<unsigned>(combine_blocks)),
      platform::Dim3(Vexel_combine_kernel_traits_mla<kHeadDimV, CombineSplitCaps[0]>::kNThreads), 0,
      stream, params);
  VEXEL_CHECK_LAUNCH();
}

}  // namespace vexel

template <typename T, int Headdim, typename KvT>
void run_mha_fwd_splitkv_mla(Vexel_fwd_mla_params& params, vexel::platform::Stream stream) {
  VEXEL_ASSERT(params.d_v == 512);
  VEXEL_ASSERT(params.k_ptr == params.v_ptr);
  VEXEL_ASSERT((params.kv_scale_ptr != nullptr) == (sizeof(KvT) == 1));
  using Kernel_traits = Vexel_fwd_kernel_traits_mla<Headdim, vexel::MlaBlockM, vexel::MlaBlockN,
                                                    vexel::MlaNWarps, T, vexel::HeadDimV, KvT>;
  vexel::run_vexel_splitkv_fwd_mla<Kernel_traits, SharedStorageMLA<Kernel_traits>>(params, stream);
}
