// The cache write: each new token's latent rows scattered into their page slots, copied into a
// 16-bit cache, quantised into an FP8 one, or made FP8 records of a uint8 one (fp8_record.h). A
// row is read joined, or as its latent part and its rotary part from two tensors.
// WriteKvCacheParams is the kernels' only parameter.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/runtime.h"

namespace vexel {

struct WriteKvCacheParams {
  const void* latent_ptr;        // TIn [tokens, heads, 576], or [tokens, heads, 512] with rope_ptr
  const void* rope_ptr;          // TIn [tokens, heads, 64], the rotary part; null: latent's last 64
  void* cache_ptr;               // TCache [pages, 64, heads, 576], uint8 [pages, 64, heads, 656]
  const void* slot_mapping_ptr;  // Slot [tokens]: page * 64 + offset, negative to skip
  const float* kv_scale_ptr;     // float32 [1], FP8 caches only: code = cast(value / scale)
  int64_t latent_token_stride;
  int64_t latent_head_stride;
  int64_t rope_token_stride;
  int64_t rope_head_stride;
  int64_t cache_page_stride;
  int64_t cache_slot_stride;
  int64_t cache_head_stride;
  int64_t num_slots;       // pages * 64; every non-negative slot is below it
  int num_heads;           // rows per token
  void* device_check_ptr;  // DeviceCheckRecord of the device, mapped host memory
};

static_assert(std::is_aggregate_v<WriteKvCacheParams> &&
              std::is_trivially_copyable_v<WriteKvCacheParams>);

// Enqueues the write of `rows` rows (tokens times heads) on `stream`; defined for bf16 and fp16
// sources into a cache of their own type, of float_e4m3_t or of uint8_t (records), with int32 or
// int64 slots.
template <class TIn, class TCache, class Slot>
void run_write_kv_cache(const WriteKvCacheParams& params, int64_t rows, platform::Stream stream);

}  // namespace vexel
