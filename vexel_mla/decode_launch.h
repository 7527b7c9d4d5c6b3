// Launch templates of the attention operator: the decode and combine kernels on one stream,
// shared by the per-element-type units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "platform/launch.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/combine_kernel.h"
#include "vexel_mla/decode.h"
#include "vexel_mla/decode_kernel.h"
#include "vexel_mla/params.h"
#include "vexel_mla/traits.h"

namespace vexel {

using CombineKernel = void (*)(FwdMlaParams);

// The combine instance that merges `splits` splits, one of kCombineSplitCaps; null for another
// count.
template <typename T, int kHeadDimV, std::size_t... I>
CombineKernel combine_kernel(int splits, std::index_sequence<I...>) {
  CombineKernel kernel = nullptr;
  ((splits == kCombineSplitCaps[I]
        ? kernel = &vexel_fwd_splitkv_mla_combine_kernel<T, float, int64_t, kHeadDimV,
                                                         kCombineSplitCaps[I]>
        : kernel),
   ...);
  return kernel;
}

// Launch of the decode kernel and then the combine kernel on `stream`; throws LaunchError on a
// violated invariant or a runtime error. The traits keep the name that the page-size
// assertion's text gives them.
template <typename Kernel_traits, typename SharedStorage>
void run_vexel_splitkv_fwd_mla(FwdMlaParams& params, platform::Stream stream) {
  static_assert(detail::check_shared_storage<SharedStorage>());
  using T = typename Kernel_traits::Element;
  constexpr int kHeadDimV = Kernel_traits::kHeadDimV;
  VEXEL_ASSERT(params.page_block_size == Kernel_traits::kBlockN);
  const int num_m_block = (params.seqlen_q + Kernel_traits::kBlockM - 1) / Kernel_traits::kBlockM;
  // A sparse list has no order to be causal in.
  auto* kernel = &vexel_fwd_splitkv_mla_kernel<Kernel_traits, false, SharedStorage>;
  if constexpr (!Kernel_traits::kSparse) {
    if (params.is_causal)
      kernel = &vexel_fwd_splitkv_mla_kernel<Kernel_traits, true, SharedStorage>;
  }
  constexpr int kSmemBytes = static_cast<int>(sizeof(SharedStorage));
  // Chosen first, so that more partitions than the largest instance merges enqueue nothing.
  const CombineKernel combine =
      combine_kernel<T, kHeadDimV>(combine_splits_for(params.num_partitions),
                                   std::make_index_sequence<std::size(kCombineSplitCaps)>{});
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
      platform::Dim3(CombineKernelTraitsMla<kHeadDimV, kCombineSplitCaps[0]>::kNThreads), 0, stream,
      params);
  VEXEL_CHECK_LAUNCH();
}

template <typename T, int kHeadDim, typename KvT>
void run_mha_fwd_splitkv_mla(FwdMlaParams& params, platform::Stream stream) {
  VEXEL_ASSERT(params.d_v == 512);
  VEXEL_ASSERT(params.k_ptr == params.v_ptr);
  VEXEL_ASSERT((params.kv_scale_ptr != nullptr) == (sizeof(KvT) == 1));
  using KernelTraits =
      FwdKernelTraitsMla<kHeadDim, kMlaBlockM, kMlaBlockN, kMlaNWarps, T, kMlaHeadDimV, KvT>;
  run_vexel_splitkv_fwd_mla<KernelTraits, SharedStorageMla<KernelTraits>>(params, stream);
}

template <typename T, typename Cache>
void run_mla_decode_sparse(FwdMlaParams& params, platform::Stream stream) {
  VEXEL_ASSERT(params.d_v == kMlaHeadDimV);
  VEXEL_ASSERT(params.indices_ptr != nullptr && !params.is_causal);
  VEXEL_ASSERT(params.kv_scale_ptr == nullptr);
  using KernelTraits =
      FwdKernelTraitsMla<kMlaHeadDim, kMlaBlockM, kMlaBlockN, kMlaNWarps, T, kMlaHeadDimV, Cache>;
  run_vexel_splitkv_fwd_mla<KernelTraits, SharedStorageMla<KernelTraits>>(params, stream);
}

}  // namespace vexel
