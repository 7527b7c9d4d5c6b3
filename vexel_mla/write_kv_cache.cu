// The cache write's instances: bf16 and fp16 rows into a cache of their type, an FP8 one or a
// record one, with the slot indices in int32 or int64.
#include <cstdint>
#include <type_traits>

#include <cutlass/bfloat16.h>
#include <cutlass/float8.h>
#include <cutlass/half.h>

#include "platform/launch.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/write_kv_cache.h"
#include "vexel_mla/write_kv_cache_kernel.h"

namespace vexel {

template <class TIn, class TCache, class Slot>
void run_write_kv_cache(const WriteKvCacheParams& params, const int64_t rows,
                        platform::Stream stream) {
  // The grid's 2^31 - 1 blocks hold more rows than any device's memory.
  const platform::Dim3 grid(static_cast<unsigned>(rows));
  if constexpr (std::is_same_v<TCache, std::uint8_t>) {
    platform::launch(&vexel_write_kv_records_kernel<TIn, Slot>, grid,
                     platform::Dim3(kRecordThreads), 0, stream, params);
  } else {
    platform::launch(&vexel_write_kv_cache_kernel<TIn, TCache, Slot>, grid,
                     platform::Dim3(kWriteThreads), 0, stream, params);
  }
  VEXEL_CHECK_LAUNCH();
}

#define VEXEL_WRITE_INSTANCE(TIn, TCache, Slot)                                           \
  template void run_write_kv_cache<TIn, TCache, Slot>(const WriteKvCacheParams&, int64_t, \
                                                      platform::Stream);
#define VEXEL_WRITE_INSTANCES(TIn)                          \
  VEXEL_WRITE_INSTANCE(TIn, TIn, int32_t)                   \
  VEXEL_WRITE_INSTANCE(TIn, TIn, int64_t)                   \
  VEXEL_WRITE_INSTANCE(TIn, cutlass::float_e4m3_t, int32_t) \
  VEXEL_WRITE_INSTANCE(TIn, cutlass::float_e4m3_t, int64_t) \
  VEXEL_WRITE_INSTANCE(TIn, std::uint8_t, int32_t)          \
  VEXEL_WRITE_INSTANCE(TIn, std::uint8_t, int64_t)
VEXEL_WRITE_INSTANCES(cutlass::bfloat16_t)
VEXEL_WRITE_INSTANCES(cutlass::half_t)

}  // namespace vexel
