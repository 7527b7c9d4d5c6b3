// The cache write's instances: bf16 and fp16 rows into a cache of their type or an FP8 one,
// with the slot indices in int32 or int64.
#include <cutlass/bfloat16.h>
#include <cutlass/float8.h>
#include <cutlass/half.h>

#include "platform/launch.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/vexel_write_kv_cache.h"
#include "vexel_mla/vexel_write_kv_cache_kernel.h"

template <class TIn, class TCache, class Slot>
void run_write_kv_cache(const Vexel_write_kv_cache_params& params, const int64_t rows,
                        vexel::platform::Stream stream) {
  // The grid's 2^31 - 1 blocks hold more rows than any device's memory.
  vexel::platform::launch(&vexel::vexel_write_kv_cache_kernel<TIn, TCache, Slot>,
                          vexel::platform::Dim3(static_cast<unsigned>(rows)),
                          vexel::platform::Dim3(vexel::kWriteThreads), 0, stream, params);
  VEXEL_CHECK_LAUNCH();
}

#define VEXEL_WRITE_INSTANCE(TIn, TCache, Slot)                                                    \
  template void run_write_kv_cache<TIn, TCache, Slot>(const Vexel_write_kv_cache_params&, int64_t, \
                                                      vexel::platform::Stream);
#define VEXEL_WRITE_INSTANCES(TIn)                          \
  VEXEL_WRITE_INSTANCE(TIn, TIn, int32_t)                   \
  VEXEL_WRITE_INSTANCE(TIn, TIn, int64_t)                   \
  VEXEL_WRITE_INSTANCE(TIn, cutlass::float_e4m3_t, int32_t) \
  VEXEL_WRITE_INSTANCE(TIn, cutlass::float_e4m3_t, int64_t)
VEXEL_WRITE_INSTANCES(cutlass::bfloat16_t)
VEXEL_WRITE_INSTANCES(cutlass::half_t)
