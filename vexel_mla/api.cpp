// Host operators: argument checks, outputs, parameter records and the launches, and the
// shape-only (Meta) implementations, which run the same checks on symbolic sizes. Nothing here
// waits for the device.
#include <torch/all.h>

#include <cutlass/bfloat16.h>
#include <cutlass/float8.h>
#include <cutlass/half.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <ATen/MemoryOverlap.h>
#include <ATen/TensorUtils.h>
#include <dlfcn.h>

#include "platform/device_context.h"
#include "torch-ext/torch_binding.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/decode.h"
#include "vexel_mla/device_check_record.h"
#include "vexel_mla/fp8_record.h"
#include "vexel_mla/messages.h"
#include "vexel_mla/metadata.h"
#include "vexel_mla/write_kv_cache.h"

namespace vexel {

namespace {

#if defined(VEXEL_EMULATED)
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CPU;  // the emulated device's memory
#else
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CUDA;
#endif

// The device type every tensor of a call must have: the build's, or the meta device for a
// shape-only call whose tensors are meta tensors (as torch.compile traces them).
c10::DeviceType device_type_for(const at::Tensor& first, bool shape_only) {
  return shape_only && first.is_meta() ? c10::DeviceType::Meta : kDeviceType;
}

// A comparison of sizes that may be symbolic holds; a symbolic one becomes a guard.
bool holds(bool b) { return b; }
bool holds(const c10::SymBool& b) { return b.guard_bool(__FILE__, __LINE__); }

// Row counts whose tile count is computed in 32 bits without overflow.
constexpr int64_t kMaxRowsPerHead = std::numeric_limits<int32_t>::max() - (vexel::kMlaBlockM - 1);

using vexel::messages::format;
namespace msg = vexel::messages;

// The names the texts give the cache and the lengths: the hub-style operators' arguments, or
// the public API's.
// The public API's texts also say what was expected and what was given; the hub-style
// operators' keep the texts their callers know.
struct ArgumentNames {
  const char* kcache;
  const char* seqlens_k;
  bool is_public;
};
constexpr ArgumentNames kRawNames{"kcache", "seqlens_k", false};
constexpr ArgumentNames kPublicNames{"kv_cache", "cache_seqlens", true};

// Each device's record of its device checks, made on first use and kept for the process.
struct MappedRecord {
  const DeviceCheckRecord* host;
  void* device;
};
std::mutex& records_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::unordered_map<int, MappedRecord>& records() {
  static auto* by_device = new std::unordered_map<int, MappedRecord>;
  return *by_device;
}

// The device address of the current device's record, for the kernels.
void* device_check_record() {
  const int device = vexel::platform::current_device();
  const std::lock_guard<std::mutex> lock(records_mutex());
  auto it = records().find(device);
  if (it == records().end()) {
    void* host = nullptr;
    void* address = nullptr;
    const vexel::platform::Error e =
        vexel::platform::alloc_mapped_host(sizeof(DeviceCheckRecord), &host, &address);
    TORCH_CHECK(e == vexel::platform::kSuccess,
                format(msg::DeviceCheckRecord, vexel::platform::get_error_string(e)));
    it = records()
             .emplace(device, MappedRecord{static_cast<DeviceCheckRecord*>(host), address})
             .first;
  }
  return it->second.device;
}

// The violation the current device's record holds, as the combine kernel prints it without
// its line end; empty if none.
std::string recorded_check() {
  DeviceCheckRecord record;
  {
    const std::lock_guard<std::mutex> lock(records_mutex());
    const auto it = records().find(vexel::platform::current_device());
    if (it == records().end()) return {};
    std::memcpy(&record, it->second.host, sizeof record);
  }
  if (record.claimed == 0) return {};
  record.file[sizeof record.file - 1] = record.check[sizeof record.check - 1] =
      record.unit[sizeof record.unit - 1] = '\0';
  char text[sizeof record + 64];
  const int n =
      record.column < 0
          ? std::snprintf(text, sizeof text, VEXEL_DEVICE_CHECK_FORMAT, record.file, record.line,
                          record.check, record.unit, record.index, record.value)
          : std::snprintf(text, sizeof text, VEXEL_DEVICE_CHECK_COLUMN_FORMAT, record.file,
                          record.line, record.check, record.unit, record.index,
                          static_cast<long long>(record.column), record.value);
  return std::string(text, std::min<std::size_t>(n, sizeof text) - 1);
}

// The runtime's text for `e`, and the violation of a device check that caused it.
std::string device_error_text(vexel::platform::Error e) {
  const std::string cause = e == vexel::platform::kSuccess ? "" : recorded_check();
  const std::string text = vexel::platform::get_error_string(e);
  return cause.empty() ? text : text + " (" + cause + ")";
}

// A kernel that failed earlier leaves the device unable to run anything.
void check_device_alive() {
  const vexel::platform::Error e = vexel::platform::get_last_error();
  TORCH_CHECK(e == vexel::platform::kSuccess, format(msg::DeviceFailed, device_error_text(e)));
}

// Runs a launcher. Its LaunchError reaches the caller as a c10::Error with the same text, or
// with the lost device's when a kernel of another thread failed meanwhile.
template <typename Launch>
void run_launcher(Launch&& launch) {
  try {
    launch();
  } catch (const vexel::LaunchError& e) {
    check_device_alive();
    TORCH_CHECK(false, e.what());
  }
}

}  // namespace

namespace {

// The scheduler's argument checks; the partition count.
int64_t check_metadata_arguments(const at::Tensor& seqlens_k, int64_t num_heads_per_head_k,
                                 int64_t num_heads_k, c10::DeviceType device_type,
                                 const ArgumentNames& names) {
  const char* lengths = names.seqlens_k;
  TORCH_CHECK(seqlens_k.device().type() == device_type, format(msg::SeqlensOnDevice, lengths));
  TORCH_CHECK(holds(seqlens_k.sym_is_contiguous()),
              names.is_public ? format(msg::SeqlensContiguous, lengths)
                              : format(msg::SeqlensContiguousDefault, lengths));
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32,
              names.is_public ? format(msg::PublicInt32, lengths, seqlens_k.scalar_type())
                              : format(msg::SeqlensInt32Default, lengths));
  TORCH_CHECK(num_heads_k >= 1, format(msg::HeadsKAtLeastOne, num_heads_k));
  TORCH_CHECK(num_heads_per_head_k >= 1 && num_heads_per_head_k <= kMaxRowsPerHead,
              format(msg::HeadsPerHeadKRange, kMaxRowsPerHead, num_heads_per_head_k));
  // Only the first row of a wider tensor would be scheduled.
  TORCH_CHECK(seqlens_k.dim() == 1,
              format(msg::SeqlensOneDimension, lengths, seqlens_k.sym_sizes()));
  const c10::SymInt num_sequences = seqlens_k.sym_size(0);
  TORCH_CHECK(holds(num_sequences >= 1), format(msg::SeqlensNotEmpty, lengths));
  TORCH_CHECK(holds(num_sequences < MaxBatchSize),
              format(msg::SeqlensAtMost, MaxBatchSize - 1, num_sequences));

  const int sm_count = vexel::platform::device_properties().multiprocessor_count;
  const int64_t num_row_tiles = (num_heads_per_head_k + vexel::kMlaBlockM - 1) / vexel::kMlaBlockM;
  // More partitions than the combine kernel merges would only add empty ones beyond what one
  // wave of decode blocks fills; every sm_90 part has fewer multiprocessors than that.
  const int64_t num_partitions = std::min<int64_t>(
      static_cast<int64_t>(sm_count) / num_heads_k / num_row_tiles, vexel::kMaxPartitions);
  TORCH_CHECK(num_partitions >= 1,
              num_heads_k == 1
                  ? format(msg::NoPartitionLeftOneHead, num_row_tiles, sm_count)
                  : format(msg::NoPartitionLeft, num_heads_k, num_row_tiles, sm_count));
  return num_partitions;
}

}  // namespace

namespace {

std::vector<at::Tensor> metadata(const at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                 const int64_t num_heads_k, const ArgumentNames& names) {
  const int num_partitions = static_cast<int>(
      check_metadata_arguments(seqlens_k, num_heads_per_head_k, num_heads_k, kDeviceType, names));
  check_device_alive();
  const int batch_size = static_cast<int>(seqlens_k.size(0));
  const auto options = seqlens_k.options();

  at::Tensor tile_scheduler_metadata =
      at::empty({num_partitions, kTileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty({batch_size + 1}, options);

  const vexel::platform::DeviceGuard guard(seqlens_k.get_device());
  const auto stream = vexel::platform::current_stream(seqlens_k.get_device());

  MlaMetadataParams params{};
  params.seqlens_k_ptr = seqlens_k.data_ptr<int>();
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = batch_size;
  params.block_size_n = vexel::kMlaBlockN;
  params.fixed_overhead_num_blocks = kFixedOverheadNumBlocks;
  params.num_partitions = num_partitions;
  params.device_check_ptr = device_check_record();
  run_launcher([&] { get_mla_metadata_func(params, stream); });

  return {tile_scheduler_metadata, num_splits};
}

std::vector<at::Tensor> metadata_meta(const at::Tensor& seqlens_k,
                                      const int64_t num_heads_per_head_k, const int64_t num_heads_k,
                                      const ArgumentNames& names) {
  const int64_t num_partitions =
      check_metadata_arguments(seqlens_k, num_heads_per_head_k, num_heads_k,
                               device_type_for(seqlens_k, /*shape_only=*/true), names);
  const auto options = seqlens_k.options();
  return {at::empty({num_partitions, kTileSchedulerMetaDataSize}, options),
          at::empty_symint({seqlens_k.sym_size(0) + 1}, options)};
}

}  // namespace

std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  return metadata(seqlens_k, num_heads_per_head_k, num_heads_k, kRawNames);
}

std::vector<at::Tensor> get_mla_metadata_meta(at::Tensor& seqlens_k,
                                              const int64_t num_heads_per_head_k,
                                              const int64_t num_heads_k) {
  return metadata_meta(seqlens_k, num_heads_per_head_k, num_heads_k, kRawNames);
}

std::vector<at::Tensor> mla_metadata(const at::Tensor& cache_seqlens,
                                     const int64_t num_heads_per_head_k,
                                     const int64_t num_heads_k) {
  return metadata(cache_seqlens, num_heads_per_head_k, num_heads_k, kPublicNames);
}

std::vector<at::Tensor> mla_metadata_meta(const at::Tensor& cache_seqlens,
                                          const int64_t num_heads_per_head_k,
                                          const int64_t num_heads_k) {
  return metadata_meta(cache_seqlens, num_heads_per_head_k, num_heads_k, kPublicNames);
}

namespace {

constexpr double kLog2e = 1.4426950408889634;
// The grid's second dimension, which counts the cache heads.
constexpr int64_t kMaxGridY = 65535;
// The combine kernel's grid, one block per (sequence, head, query row), in its first dimension.
constexpr int64_t kMaxGridX = std::numeric_limits<int32_t>::max();

// Compares the dimension count and every size; `name` goes into a text that takes one.
void check_shape(const at::Tensor& t, std::initializer_list<c10::SymInt> sizes, msg::Id message,
                 const char* name = nullptr) {
  bool same = t.dim() == static_cast<int64_t>(sizes.size());
  int64_t d = 0;
  for (const c10::SymInt& size : sizes) same = same && holds(t.sym_size(d++) == size);
  TORCH_CHECK(same, name != nullptr ? format(message, name) : std::string(msg::kText[message]));
}

void check_same_device(const at::Tensor& t, const char* name, const at::Tensor& q) {
  TORCH_CHECK(t.device() == q.device(), format(msg::SameDevice, name, q.device(), t.device()));
}

// Whether `t` starts at a 16-byte boundary and every dimension but the last steps by a multiple
// of `piece_elements`. A meta tensor has no address; its buffer starts where the allocator's do,
// at a 16-byte boundary.
bool is_aligned(const at::Tensor& t, const int64_t piece_elements) {
  bool aligned =
      t.is_meta() ? holds(t.sym_storage_offset() * static_cast<int64_t>(t.element_size()) % 16 == 0)
                  : reinterpret_cast<std::uintptr_t>(t.data_ptr()) % 16 == 0;
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    aligned =
        aligned && (holds(t.sym_size(d) <= 1) || holds(t.sym_stride(d) % piece_elements == 0));
  }
  return aligned;
}

// The kernels read query and cache rows and metadata rows in 16-byte pieces.
void check_aligned(const at::Tensor& t, const char* name) {
  constexpr int64_t kPieceElements = 8;
  TORCH_CHECK(is_aligned(t, kPieceElements), format(msg::Aligned, name));
}

// A record cache is read and written in 16-byte pieces, of 16 one-byte elements.
void check_records_aligned(const at::Tensor& kv_cache) {
  constexpr int64_t kRecordPieceBytes = 16;
  TORCH_CHECK(is_aligned(kv_cache, kRecordPieceBytes),
              format(msg::WriteRecordAligned, kv_cache.sym_strides()));
}

// What the checks of a decode call find: sizes in the caller's layout, and q regrouped into
// rows of one head per cache head.
struct DecodeShape {
  c10::SymInt batch_size, num_q_tokens, num_q_heads, num_heads_k, head_group_size;
  at::Tensor q_rows;
  bool is_causal;
};

// The kernels are built for compute capability 9.0 alone.
void check_sm90() {
  const vexel::platform::DeviceProperties props = vexel::platform::device_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90, msg::kText[msg::IsSm90]);
}

bool is_8bit_float(const at::Tensor& t) { return t.is_floating_point() && t.element_size() == 1; }

// The partition's tensors: int32 rows of the scheduler's width and prefix sums, contiguous, on
// the call's device type.
void check_partition_tensors(const at::Tensor& tile_scheduler_metadata,
                             const at::Tensor& num_splits, c10::DeviceType device_type) {
  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32, msg::kText[msg::MetadataInt32]);
  TORCH_CHECK(tile_scheduler_metadata.dim() == 2, format(msg::MetadataRows, vexel::kMaxPartitions,
                                                         tile_scheduler_metadata.sym_sizes()));
  TORCH_CHECK(holds(tile_scheduler_metadata.sym_size(1) == kTileSchedulerMetaDataSize),
              msg::kText[msg::MetadataRowSizeDefault]);
  TORCH_CHECK(tile_scheduler_metadata.device().type() == device_type,
              msg::kText[msg::MetadataOnDevice]);
  TORCH_CHECK(holds(tile_scheduler_metadata.sym_is_contiguous()),
              msg::kText[msg::MetadataContiguous]);

  TORCH_CHECK(num_splits.dtype() == torch::kInt32, msg::kText[msg::NumSplitsInt32]);
  TORCH_CHECK(num_splits.device().type() == device_type, msg::kText[msg::NumSplitsOnDevice]);
  TORCH_CHECK(holds(num_splits.sym_is_contiguous()), msg::kText[msg::NumSplitsContiguous]);
}

// As many partitions as the combine kernel merges.
void check_partition_rows(const at::Tensor& tile_scheduler_metadata) {
  const c10::SymInt num_partitions_given = tile_scheduler_metadata.sym_size(0);
  TORCH_CHECK(
      holds(num_partitions_given >= 1) && holds(num_partitions_given <= vexel::kMaxPartitions),
      format(msg::MetadataRows, vexel::kMaxPartitions, tile_scheduler_metadata.sym_sizes()));
}

void check_softmax_scale(const double softmax_scale) {
  // The running row maximum of the online softmax is taken over unscaled scores, which only
  // orders the scaled ones when the scale is positive.
  TORCH_CHECK(std::isfinite(softmax_scale) && softmax_scale > 0,
              format(msg::SoftmaxScale, softmax_scale));
  // The kernels hold the scale, and its product with log2(e), as float32 numbers.
  const float scale = static_cast<float>(softmax_scale);
  TORCH_CHECK(std::isnormal(scale) && softmax_scale <= kMaxSoftmaxScale,
              format(msg::SoftmaxScaleFloat, std::numeric_limits<float>::min(), kMaxSoftmaxScale,
                     softmax_scale));
}

// The decode operators' argument checks, in the order of their texts; the sizes may be
// symbolic. kv_scale is null for a 16-bit cache, the scale of an FP8 one otherwise.
DecodeShape check_decode_arguments(const at::Tensor& q, const at::Tensor& kcache,
                                   const at::Tensor& vcache_, const int64_t head_size_v,
                                   const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                   const double softmax_scale, bool is_causal_,
                                   const at::Tensor& tile_scheduler_metadata,
                                   const at::Tensor& num_splits, const at::Tensor* kv_scale,
                                   c10::DeviceType device_type, const ArgumentNames& names) {
  const auto on_device = [device_type](const at::Tensor& t) {
    return t.device().type() == device_type;
  };
  check_sm90();

  const auto q_dtype = q.dtype();
  const bool q_dtype_ok = q_dtype == torch::kBFloat16 || q_dtype == torch::kHalf;
  // Public: q's own type first, so that a float32 q is not reported as the cache's fault.
  TORCH_CHECK(!names.is_public || q_dtype_ok, format(msg::PublicQDtype, q.scalar_type()));
  // An FP8 cache goes with its scale and an FP8 operator; another 8-bit type with neither.
  if (kv_scale != nullptr || is_8bit_float(kcache)) {
    TORCH_CHECK(is_8bit_float(kcache), format(msg::ScaleNeedsFp8, kcache.scalar_type()));
    TORCH_CHECK(kcache.scalar_type() == at::kFloat8_e4m3fn, msg::kText[msg::Fp8CacheDtype]);
    TORCH_CHECK(kv_scale != nullptr, msg::kText[msg::Fp8NeedsScale]);
  } else {
    TORCH_CHECK(kcache.dtype() == q_dtype,
                names.is_public
                    ? format(msg::PublicCacheDtype, q.scalar_type(), kcache.scalar_type())
                    : std::string(msg::kText[msg::SameDtype]));
  }

  TORCH_CHECK(on_device(q), msg::kText[msg::QOnDevice]);
  TORCH_CHECK(on_device(kcache), format(msg::KcacheOnDevice, names.kcache));
  TORCH_CHECK(on_device(vcache_), msg::kText[msg::VcacheOnDevice]);

  for (const auto& [t, name] :
       {std::pair{&q, "q"}, {&kcache, names.kcache}, {&vcache_, "vcache"}}) {
    TORCH_CHECK(holds(t->sym_stride(-1) == 1),
                names.is_public ? format(msg::PublicLastDim, name)
                                : std::string(msg::kText[msg::LastDimContiguous]));
  }

  TORCH_CHECK(on_device(block_table), msg::kText[msg::BlockTableOnDevice]);
  TORCH_CHECK(block_table.dtype() == torch::kInt32, msg::kText[msg::BlockTableInt32]);
  TORCH_CHECK(holds(block_table.sym_stride(-1) == 1), msg::kText[msg::BlockTableLastDim]);

  // The first four sizes of q are read next.
  TORCH_CHECK(q.dim() >= 4, msg::kText[msg::QShape]);
  const c10::SymInt batch_size = q.sym_size(0);
  const c10::SymInt num_q_tokens = q.sym_size(1);
  const c10::SymInt num_q_heads = q.sym_size(2);
  const c10::SymInt head_size = q.sym_size(3);
  TORCH_CHECK(holds(head_size % 8 == 0), msg::kText[msg::HeadSizeMultiple]);
  TORCH_CHECK(head_size_v % 32 == 0, msg::kText[msg::HeadSizeVMultiple]);

  // The table's columns, the pages and the metadata's rows are read below.
  TORCH_CHECK(block_table.dim() == 2, msg::kText[msg::BlockTableShape]);
  const c10::SymInt max_num_blocks_per_seq = block_table.sym_size(1);
  // The cache's sizes are read next, its heads first.
  // The public text gives the expected and the given shape.
  const auto cache_shape_text = [&] {
    return names.is_public ? format(msg::WriteCacheShape, kcache.sym_sizes())
                           : format(msg::KcacheShape, names.kcache);
  };
  TORCH_CHECK(kcache.dim() == 4, cache_shape_text());
  const c10::SymInt num_blocks = kcache.sym_size(0);
  const c10::SymInt page_block_size = kcache.sym_size(1);
  const c10::SymInt num_heads_k = kcache.sym_size(2);
  TORCH_CHECK(holds(batch_size > 0), msg::kText[msg::BatchPositive]);
  // Guards the division below; a cache without heads holds nothing to attend to.
  TORCH_CHECK(holds(num_heads_k > 0), format(msg::KcacheHeads, names.kcache, num_heads_k));
  TORCH_CHECK(holds(num_heads_k <= kMaxGridY),
              format(msg::KcacheHeadsAtMost, names.kcache, kMaxGridY, num_heads_k));
  TORCH_CHECK(holds(num_q_heads % num_heads_k == 0),
              names.is_public ? format(msg::PublicHeadsDivide, num_q_heads, num_heads_k)
                              : std::string(msg::kText[msg::HeadsDivide]));
  const c10::SymInt head_group_size = num_q_heads / num_heads_k;

  const bool is_causal = holds(num_q_tokens == 1) ? false : is_causal_;

  // All query heads that share a cache head become consecutive rows of one kernel head,
  // token-major: row t * G + g of head h is token t of caller head h * G + g.
  TORCH_CHECK(q.dim() == 4, msg::kText[msg::QShape]);
  const c10::SymInt seqlen_q = num_q_tokens * head_group_size;
  const at::Tensor q_rows =
      q.view_symint({batch_size, num_q_tokens, num_heads_k, head_group_size, head_size})
          .transpose(2, 3)
          .reshape_symint({batch_size, seqlen_q, num_heads_k, head_size});

  check_shape(q_rows, {batch_size, seqlen_q, num_heads_k, head_size}, msg::QShape);
  // Public: the cache's channels before its values' (the public call has no vcache).
  TORCH_CHECK(!names.is_public || holds(kcache.sym_size(3) == vexel::kMlaHeadDim),
              cache_shape_text());
  check_shape(kcache, {num_blocks, page_block_size, num_heads_k, head_size}, msg::KcacheShape,
              names.kcache);
  check_shape(vcache_, {num_blocks, page_block_size, num_heads_k, c10::SymInt(head_size_v)},
              msg::VcacheShape);
  check_shape(block_table, {batch_size, max_num_blocks_per_seq}, msg::BlockTableShape);

  const char* lengths = names.seqlens_k;
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32,
              names.is_public ? format(msg::PublicInt32, lengths, seqlens_k.scalar_type())
                              : format(msg::SeqlensInt32, lengths));
  TORCH_CHECK(on_device(seqlens_k), format(msg::SeqlensOnDevice, lengths));
  TORCH_CHECK(holds(seqlens_k.sym_is_contiguous()), format(msg::SeqlensContiguous, lengths));
  check_shape(seqlens_k, {batch_size}, msg::SeqlensShape, lengths);

  check_partition_tensors(tile_scheduler_metadata, num_splits, device_type);

  static_assert(vexel::kMlaHeadDim == 576, "the check below spells the compiled head size");
  TORCH_CHECK(holds(head_size == 576), msg::kText[msg::HeadSize576Default]);
  TORCH_CHECK(q_dtype == torch::kBFloat16 || q_dtype == torch::kHalf,
              msg::kText[msg::UnsupportedDtype]);

  // What the compiled kernels and the launch code require beyond the checks above, so that a
  // caller's mistake raises here instead of failing in the launcher.
  TORCH_CHECK(head_size_v == vexel::kMlaHeadDimV, format(msg::HeadSizeV512, head_size_v));
  const bool same_start =
      vcache_.is_meta() ? kcache.is_meta() && vcache_.is_alias_of(kcache) &&
                              holds(vcache_.sym_storage_offset() == kcache.sym_storage_offset())
                        : vcache_.data_ptr() == kcache.data_ptr();
  TORCH_CHECK(same_start, msg::kText[msg::VcacheIsKcache]);
  TORCH_CHECK(holds(page_block_size == vexel::kMlaBlockN),
              format(msg::PageSize, names.kcache, page_block_size));
  check_partition_rows(tile_scheduler_metadata);
  // Split slots are named by num_splits[b]; an array of another batch names slots outside
  // the accumulators.
  TORCH_CHECK(num_splits.dim() == 1 && holds(num_splits.sym_size(0) == batch_size + 1),
              format(msg::NumSplitsShape, batch_size + 1, num_splits.sym_sizes()));
  check_same_device(kcache, names.kcache, q);
  check_same_device(vcache_, "vcache", q);
  check_same_device(seqlens_k, names.seqlens_k, q);
  check_same_device(block_table, "block_table", q);
  check_same_device(tile_scheduler_metadata, "tile_scheduler_metadata", q);
  check_same_device(num_splits, "num_splits", q);
  check_aligned(q_rows, "q");
  check_aligned(kcache, names.kcache);
  check_aligned(tile_scheduler_metadata, "tile_scheduler_metadata");
  TORCH_CHECK(holds(batch_size * num_heads_k * seqlen_q <= kMaxGridX),
              format(msg::CombineGrid, batch_size, num_heads_k, seqlen_q, kMaxGridX));
  check_softmax_scale(softmax_scale);
  // The kernels read the scale on the device, once per piece.
  if (kv_scale != nullptr) {
    TORCH_CHECK(kv_scale->scalar_type() == at::kFloat && holds(kv_scale->sym_numel() == 1),
                format(msg::KvScale, kv_scale->scalar_type(), kv_scale->sym_sizes()));
    check_same_device(*kv_scale, "kv_scale", q);
  }
  return {batch_size, num_q_tokens, num_q_heads, num_heads_k, head_group_size, q_rows, is_causal};
}

// out and softmax_lse from their row layout back to the caller's head layout.
at::Tensor unfold_out(const DecodeShape& shape, const at::Tensor& out, int64_t head_size_v) {
  return out
      .view_symint({shape.batch_size, shape.num_q_tokens, shape.head_group_size, shape.num_heads_k,
                    head_size_v})
      .transpose(2, 3)
      .reshape_symint({shape.batch_size, shape.num_q_tokens, shape.num_q_heads, head_size_v});
}
at::Tensor unfold_lse(const DecodeShape& shape, const at::Tensor& softmax_lse) {
  return softmax_lse
      .view_symint({shape.batch_size, shape.num_heads_k, shape.num_q_tokens, shape.head_group_size})
      .transpose(2, 3)
      .reshape_symint({shape.batch_size, shape.num_q_heads, shape.num_q_tokens});
}

}  // namespace

namespace {

// The values of a cache passed once, its first head_size_v channels; a cache the checks reject
// is passed on as it is.
at::Tensor values_of(const at::Tensor& kcache, int64_t head_size_v) {
  if (kcache.dim() != 4 || head_size_v < 0 || !holds(kcache.sym_size(-1) >= head_size_v)) {
    return kcache;
  }
  return kcache.narrow_symint(-1, 0, c10::SymInt(head_size_v));
}

// A caller's output buffer: on q's device, of the call's shape and dtype, any strides with a
// contiguous last dimension (a slice of a wider buffer, say).
void check_output(const at::Tensor& t, const char* name, torch::IntArrayRef sizes,
                  at::ScalarType dtype, const at::Tensor& q) {
  const bool last_contiguous = t.dim() == 0 || t.size(-1) <= 1 || t.stride(-1) == 1;
  TORCH_CHECK(
      t.device() == q.device() && last_contiguous && t.sizes() == sizes && t.scalar_type() == dtype,
      format(msg::OutputTensor, name, sizes, dtype, q.device(), t.sizes(), t.scalar_type(),
             t.device(), last_contiguous ? "last dimension contiguous" : "last dimension strided"));
}

// The output buffer: the epilogue writes 16-byte pieces of its rows.
void check_out(const at::Tensor& out, torch::IntArrayRef sizes, const at::Tensor& q) {
  check_output(out, "out", sizes, q.scalar_type(), q);
  check_aligned(out, "out");
}

// The output buffers share memory with no input and not with each other: the kernels read the
// inputs while they write the outputs, and write both outputs at once. Memory ranges only, as
// PyTorch's overlap check compares them; no data is read.
void check_no_overlap(const at::Tensor& out, const std::optional<at::Tensor>& softmax_lse,
                      std::initializer_list<std::pair<const at::Tensor*, const char*>> inputs) {
  const auto shares = [](const at::Tensor& a, const at::Tensor& b) {
    const at::MemOverlapStatus status = at::get_overlap_status(a, b);
    return status == at::MemOverlapStatus::Full || status == at::MemOverlapStatus::Partial;
  };
  for (const auto& [buffer, buffer_name] :
       {std::pair{&out, "out"}, {softmax_lse ? &*softmax_lse : nullptr, "softmax_lse"}}) {
    if (buffer == nullptr) continue;
    for (const auto& [input, name] : inputs) {
      TORCH_CHECK(input == nullptr || !shares(*buffer, *input),
                  format(msg::BufferOverlap, buffer_name, name));
    }
  }
  TORCH_CHECK(!softmax_lse || !shares(out, *softmax_lse),
              format(msg::BufferOverlap, "softmax_lse", "out"));
}

// A real call reaches the shape-only implementation when one of its buffers is a meta tensor,
// which would compute nothing: the buffers must be on q's device.
void check_buffers_on_device(const at::Tensor& q, const at::Tensor& out,
                             const std::optional<at::Tensor>& softmax_lse) {
  if (q.is_meta()) return;
  for (const auto& [t, name] :
       {std::pair{&out, "out"}, {softmax_lse ? &*softmax_lse : nullptr, "softmax_lse"}}) {
    TORCH_CHECK(t == nullptr || !t->is_meta(),
                format(msg::SameDevice, name, q.device(), t->device()));
  }
}

// `t` viewed with `sizes` without a copy, if its strides allow; contiguous too if asked.
std::optional<at::Tensor> view_as(const at::Tensor& t, torch::IntArrayRef sizes, bool contiguous) {
  const auto strides = at::detail::computeStride(t.sizes(), t.strides(), sizes);
  if (!strides) return std::nullopt;
  at::Tensor view = t.as_strided(sizes, *strides);
  if (contiguous && !view.is_contiguous()) return std::nullopt;
  return view;
}

// One split slot per sequence and one more per partition: a partition cuts at most one.
int64_t split_slots(int64_t sequences, int64_t partitions) { return sequences + partitions; }

// Bytes of a decode's split accumulators: per slot, cache head and query row, d_v floats and the
// log-sum-exp.
int64_t accumulator_bytes(int64_t sequences, int64_t heads_k, int64_t rows, int64_t partitions) {
  return split_slots(sequences, partitions) * heads_k * rows * (vexel::kMlaHeadDimV + 1) *
         static_cast<int64_t>(sizeof(float));
}

// A decode's kernel record for `q` (sequences, rows, heads, 576), a cache of pages of 64 rows and
// outputs in the kernels' layouts (sequences, rows, heads, 512) and (sequences, heads, rows), and
// the split accumulators it names, which live until the kernels are enqueued.
struct DecodeRecord {
  FwdMlaParams params;
  at::Tensor softmax_lse_accum, out_accum;
};

// The split accumulators of a decode in a caller's workspace, or allocated (from the caching
// allocator's reuse) without one: the fp32 rows first, 16-byte aligned, then their log-sum-exps.
void place_accumulators(DecodeRecord& record, const at::Tensor& q,
                        const std::optional<at::Tensor>& workspace) {
  const FwdMlaParams& params = record.params;
  const std::vector<int64_t> lse_sizes = {params.num_split_slots, params.num_heads,
                                          params.seqlen_q};
  const std::vector<int64_t> out_sizes = {params.num_split_slots, params.num_heads, params.seqlen_q,
                                          params.d_v};
  if (!workspace) {
    const auto opts = q.options().dtype(at::kFloat);
    record.softmax_lse_accum = at::empty(lse_sizes, opts);
    record.out_accum = at::empty(out_sizes, opts);
    return;
  }
  const int64_t needed = accumulator_bytes(params.batch_size, params.num_heads, params.seqlen_q,
                                           params.num_partitions);
  const at::Tensor& w = *workspace;
  const bool usable = w.device() == q.device() && w.is_contiguous() &&
                      (w.scalar_type() == at::kByte || w.scalar_type() == at::kFloat) &&
                      w.nbytes() >= static_cast<std::size_t>(needed) &&
                      reinterpret_cast<std::uintptr_t>(w.data_ptr()) % 16 == 0;
  TORCH_CHECK(usable, format(msg::WorkspaceTensor, q.device(), needed, w.scalar_type(), w.nbytes(),
                             w.device(), w.is_contiguous() ? "contiguous" : "not contiguous"));
  const at::Tensor bytes = w.view(at::kByte).view(-1);
  const int64_t out_bytes = c10::multiply_integers(out_sizes) * 4;
  record.out_accum = bytes.narrow(0, 0, out_bytes).view(at::kFloat).view(out_sizes);
  record.softmax_lse_accum =
      bytes.narrow(0, out_bytes, needed - out_bytes).view(at::kFloat).view(lse_sizes);
}

DecodeRecord decode_record(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& out,
                           const at::Tensor& softmax_lse, const at::Tensor& seqlens_k,
                           const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                           const double softmax_scale, const int head_group_size,
                           const std::optional<at::Tensor>& workspace) {
  DecodeRecord record{};
  FwdMlaParams& params = record.params;
  params.batch_size = static_cast<int>(q.size(0));
  params.seqlen_q = static_cast<int>(q.size(1));
  params.d_v = static_cast<int>(out.size(-1));
  params.num_heads = static_cast<int>(q.size(2));
  params.head_ratio = 1;
  params.head_group_size = head_group_size;
  params.softmax_scale = static_cast<float>(softmax_scale);
  params.softmax_scale_log2 = static_cast<float>(softmax_scale * kLog2e);
  params.seqlens_k_ptr = seqlens_k.data_ptr();
  params.q_ptr = q.data_ptr();
  params.k_ptr = kcache.data_ptr();
  params.v_ptr = kcache.data_ptr();
  params.o_ptr = out.data_ptr();
  params.softmax_lse_ptr = softmax_lse.data_ptr();
  params.q_batch_stride = q.stride(0);
  params.k_batch_stride = kcache.stride(0);
  params.o_batch_stride = out.stride(0);
  params.q_row_stride = q.stride(-3);
  params.k_row_stride = kcache.stride(-3);
  params.o_row_stride = out.stride(-3);
  params.q_head_stride = q.stride(-2);
  params.k_head_stride = kcache.stride(-2);
  params.o_head_stride = out.stride(-2);
  params.page_block_size = static_cast<int>(kcache.size(1));
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr();
  params.num_partitions = static_cast<int>(tile_scheduler_metadata.size(0));
  params.num_splits_ptr = num_splits.data_ptr();

  params.num_split_slots = static_cast<int>(split_slots(params.batch_size, params.num_partitions));
  place_accumulators(record, q, workspace);
  params.softmax_lse_accum_ptr = record.softmax_lse_accum.data_ptr();
  params.out_accum_ptr = record.out_accum.data_ptr();
  params.num_blocks = static_cast<int>(kcache.size(0));
  params.device_check_ptr = device_check_record();
  return record;
}

// The decode over a 16-bit cache (kv_scale null) or an FP8 one whose values are its codes
// times *kv_scale; the outputs that are not given are allocated.
std::vector<at::Tensor> decode(at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_,
                               const int64_t head_size_v, const at::Tensor& seqlens_k,
                               const at::Tensor& block_table, const double softmax_scale,
                               bool is_causal_, const at::Tensor& tile_scheduler_metadata,
                               const at::Tensor& num_splits, const at::Tensor* kv_scale,
                               const ArgumentNames& names,
                               const std::optional<at::Tensor>& out_given = std::nullopt,
                               const std::optional<at::Tensor>& lse_given = std::nullopt,
                               const std::optional<at::Tensor>& workspace = std::nullopt) {
  const DecodeShape shape = check_decode_arguments(
      q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
      tile_scheduler_metadata, num_splits, kv_scale, kDeviceType, names);
  const int64_t num_q_tokens = shape.num_q_tokens.expect_int();
  const int64_t num_q_heads = shape.num_q_heads.expect_int();
  const int64_t num_heads_k = shape.num_heads_k.expect_int();
  const std::vector<int64_t> out_sizes = {shape.batch_size.expect_int(), num_q_tokens, num_q_heads,
                                          head_size_v};
  const std::vector<int64_t> lse_sizes = {out_sizes[0], num_q_heads, num_q_tokens};
  if (out_given) check_out(*out_given, out_sizes, q);
  if (lse_given) check_output(*lse_given, "softmax_lse", lse_sizes, at::kFloat, q);
  if (out_given) {
    check_no_overlap(*out_given, lse_given,
                     {{&q, "q"},
                      {&kcache, names.kcache},
                      {&seqlens_k, names.seqlens_k},
                      {&block_table, "block_table"},
                      {&tile_scheduler_metadata, "tile_scheduler_metadata"},
                      {&num_splits, "num_splits"},
                      {kv_scale, "kv_scale"}});
  }
  check_device_alive();
  q = shape.q_rows;
  const auto q_dtype = q.dtype();
  const int batch_size = static_cast<int>(q.size(0));
  const int seqlen_q = static_cast<int>(q.size(1));
  const int num_heads = static_cast<int>(q.size(2));
  const int head_group_size = static_cast<int>(shape.head_group_size.expect_int());
  const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  const bool is_causal = shape.is_causal;

  const vexel::platform::DeviceGuard guard(q.get_device());

  // The kernels' layouts, (batch, rows, KV heads, 512) and contiguous (batch, KV heads, rows),
  // are views of the caller's buffers when each KV head has one row per token or one query
  // head per row; otherwise the results are computed aside and copied in.
  const std::vector<int64_t> out_rows = {batch_size, seqlen_q, num_heads, head_size_v};
  const std::vector<int64_t> lse_rows = {batch_size, num_heads, seqlen_q};
  const auto opts = q.options();
  const auto regrouped = [](const std::optional<at::Tensor>& t, torch::IntArrayRef split,
                            torch::IntArrayRef rows, bool contiguous) -> std::optional<at::Tensor> {
    const std::optional<at::Tensor> parts = t ? view_as(*t, split, false) : std::nullopt;
    return parts ? view_as(parts->transpose(2, 3), rows, contiguous) : std::nullopt;
  };
  const std::optional<at::Tensor> out_direct =
      regrouped(out_given, {batch_size, num_q_tokens, num_heads_k, head_group_size, head_size_v},
                out_rows, false);
  const std::optional<at::Tensor> lse_direct = regrouped(
      lse_given, {batch_size, num_heads_k, head_group_size, num_q_tokens}, lse_rows, true);
  at::Tensor out = out_direct ? *out_direct : at::empty(out_rows, opts);
  at::Tensor softmax_lse = lse_direct ? *lse_direct : at::empty(lse_rows, opts.dtype(at::kFloat));

  // Without query rows there is nothing to compute, and a launch would have an empty grid.
  if (seqlen_q > 0) {
    DecodeRecord record =
        decode_record(q, kcache, out, softmax_lse, seqlens_k, tile_scheduler_metadata, num_splits,
                      softmax_scale, head_group_size, workspace);
    FwdMlaParams& params = record.params;
    params.v_ptr = vcache_.data_ptr();
    params.is_causal = is_causal;
    params.block_table_ptr = block_table.data_ptr();
    params.block_table_batch_stride = block_table.stride(0);
    params.max_num_blocks_per_seq = max_num_blocks_per_seq;
    params.kv_scale_ptr = kv_scale != nullptr ? kv_scale->data_ptr() : nullptr;

    const auto stream = vexel::platform::current_stream(q.get_device());
    const bool fp8 = kv_scale != nullptr;
    run_launcher([&] {
      if (q_dtype == torch::kBFloat16) {
        fp8 ? run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, vexel::kMlaHeadDim,
                                      cutlass::float_e4m3_t>(params, stream)
            : run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, vexel::kMlaHeadDim>(params, stream);
      } else {
        fp8 ? run_mha_fwd_splitkv_mla<cutlass::half_t, vexel::kMlaHeadDim, cutlass::float_e4m3_t>(
                  params, stream)
            : run_mha_fwd_splitkv_mla<cutlass::half_t, vexel::kMlaHeadDim>(params, stream);
      }
    });
  }
  if (out_given && !out_direct) out_given->copy_(unfold_out(shape, out, head_size_v));
  if (lse_given && !lse_direct) lse_given->copy_(unfold_lse(shape, softmax_lse));
  return {out_given ? *out_given : unfold_out(shape, out, head_size_v),
          lse_given ? *lse_given : unfold_lse(shape, softmax_lse)};
}

// The shape-only decode: the same checks, outputs of the right sizes.
std::vector<at::Tensor> decode_meta(const at::Tensor& q, const at::Tensor& kcache,
                                    const at::Tensor& vcache_, const int64_t head_size_v,
                                    const at::Tensor& seqlens_k, const at::Tensor& block_table,
                                    const double softmax_scale, bool is_causal_,
                                    const at::Tensor& tile_scheduler_metadata,
                                    const at::Tensor& num_splits, const at::Tensor* kv_scale,
                                    const ArgumentNames& names) {
  const DecodeShape shape =
      check_decode_arguments(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                             is_causal_, tile_scheduler_metadata, num_splits, kv_scale,
                             device_type_for(q, /*shape_only=*/true), names);
  const c10::SymInt seqlen_q = shape.num_q_tokens * shape.head_group_size;
  const auto opts = q.options();
  const at::Tensor out = at::empty_symint(
      {shape.batch_size, seqlen_q, shape.num_heads_k, c10::SymInt(head_size_v)}, opts);
  const at::Tensor softmax_lse =
      at::empty_symint({shape.batch_size, shape.num_heads_k, seqlen_q}, opts.dtype(at::kFloat));
  return {unfold_out(shape, out, head_size_v), unfold_lse(shape, softmax_lse)};
}

}  // namespace

std::vector<at::Tensor> mha_fwd_kvcache_mla(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  return decode(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale, is_causal_,
                tile_scheduler_metadata, num_splits, nullptr, kRawNames);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_meta(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  return decode_meta(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                     is_causal_, tile_scheduler_metadata, num_splits, nullptr, kRawNames);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8(
    const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const at::Tensor& kv_scale) {
  at::Tensor rows = q;
  return decode(rows, kcache, values_of(kcache, head_size_v), head_size_v, seqlens_k, block_table,
                softmax_scale, is_causal_, tile_scheduler_metadata, num_splits, &kv_scale,
                kRawNames);
}

std::vector<at::Tensor> mha_fwd_kvcache_mla_fp8_meta(
    const at::Tensor& q, const at::Tensor& kcache, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const at::Tensor& kv_scale) {
  return decode_meta(q, kcache, values_of(kcache, head_size_v), head_size_v, seqlens_k, block_table,
                     softmax_scale, is_causal_, tile_scheduler_metadata, num_splits, &kv_scale,
                     kRawNames);
}

namespace {

using Partition = std::pair<at::Tensor, at::Tensor>;

// Query rows per cache head and cache heads, for a partition made for the call; 1 where the shapes
// are wrong, since the decode's checks then say what is wrong, and 1 row for a query without
// tokens, where nothing is scheduled.
std::pair<int64_t, int64_t> schedule_shape(const at::Tensor& q, const at::Tensor& kv_cache) {
  if (kv_cache.dim() != 4 || kv_cache.sym_size(2) == 0) return {1, 1};
  const int64_t heads_k = kv_cache.sym_size(2).guard_int(__FILE__, __LINE__);
  if (q.dim() != 4 || q.sym_size(2).guard_int(__FILE__, __LINE__) % heads_k != 0) {
    return {1, heads_k};
  }
  const int64_t rows = (q.sym_size(1) * (q.sym_size(2) / heads_k)).guard_int(__FILE__, __LINE__);
  return {std::max<int64_t>(rows, 1), heads_k};
}

// The partition the caller passed, or one made for this call (shape-only where the call is).
Partition partition_for(const at::Tensor& q, const at::Tensor& kv_cache,
                        const at::Tensor& cache_seqlens,
                        const std::optional<at::Tensor>& tile_scheduler_metadata,
                        const std::optional<at::Tensor>& num_splits, const bool shape_only) {
  TORCH_CHECK(tile_scheduler_metadata.has_value() == num_splits.has_value(),
              format(msg::MetadataTogether));
  if (tile_scheduler_metadata) return {*tile_scheduler_metadata, *num_splits};
  const auto [rows_per_head_k, heads_k] = schedule_shape(q, kv_cache);
  const std::vector<at::Tensor> made =
      shape_only ? metadata_meta(cache_seqlens, rows_per_head_k, heads_k, kPublicNames)
                 : metadata(cache_seqlens, rows_per_head_k, heads_k, kPublicNames);
  return {made[0], made[1]};
}

}  // namespace

namespace {

// Engines hold the latent cache as (pages, 64, channels), one cache head implied: the public
// operators take it as that head's (pages, 64, 1, channels) view.
at::Tensor paged_cache(const at::Tensor& kv_cache) {
  return kv_cache.dim() == 3 ? kv_cache.unsqueeze(2) : kv_cache;
}

}  // namespace

std::vector<at::Tensor> mla_decode(const at::Tensor& q, const at::Tensor& kv_cache,
                                   const at::Tensor& block_table, const at::Tensor& cache_seqlens,
                                   const std::optional<at::Tensor>& tile_scheduler_metadata,
                                   const std::optional<at::Tensor>& num_splits,
                                   const double softmax_scale, const bool causal,
                                   const std::optional<at::Tensor>& kv_scale) {
  const at::Tensor cache = paged_cache(kv_cache);
  const auto [metadata, splits] =
      partition_for(q, cache, cache_seqlens, tile_scheduler_metadata, num_splits, false);
  at::Tensor rows = q;
  return decode(rows, cache, values_of(cache, vexel::kMlaHeadDimV), vexel::kMlaHeadDimV,
                cache_seqlens, block_table, softmax_scale, causal, metadata, splits,
                kv_scale ? &*kv_scale : nullptr, kPublicNames);
}

std::vector<at::Tensor> mla_decode_meta(const at::Tensor& q, const at::Tensor& kv_cache,
                                        const at::Tensor& block_table,
                                        const at::Tensor& cache_seqlens,
                                        const std::optional<at::Tensor>& tile_scheduler_metadata,
                                        const std::optional<at::Tensor>& num_splits,
                                        const double softmax_scale, const bool causal,
                                        const std::optional<at::Tensor>& kv_scale) {
  const at::Tensor cache = paged_cache(kv_cache);
  const auto [metadata, splits] =
      partition_for(q, cache, cache_seqlens, tile_scheduler_metadata, num_splits, true);
  return decode_meta(q, cache, values_of(cache, vexel::kMlaHeadDimV), vexel::kMlaHeadDimV,
                     cache_seqlens, block_table, softmax_scale, causal, metadata, splits,
                     kv_scale ? &*kv_scale : nullptr, kPublicNames);
}

void mla_decode_into(const at::Tensor& q, const at::Tensor& kv_cache, const at::Tensor& block_table,
                     const at::Tensor& cache_seqlens,
                     const std::optional<at::Tensor>& tile_scheduler_metadata,
                     const std::optional<at::Tensor>& num_splits, const double softmax_scale,
                     const bool causal, const std::optional<at::Tensor>& kv_scale, at::Tensor& out,
                     const std::optional<at::Tensor>& softmax_lse,
                     const std::optional<at::Tensor>& workspace) {
  const at::Tensor cache = paged_cache(kv_cache);
  const auto [metadata, splits] =
      partition_for(q, cache, cache_seqlens, tile_scheduler_metadata, num_splits, false);
  at::Tensor rows = q;
  decode(rows, cache, values_of(cache, vexel::kMlaHeadDimV), vexel::kMlaHeadDimV, cache_seqlens,
         block_table, softmax_scale, causal, metadata, splits, kv_scale ? &*kv_scale : nullptr,
         kPublicNames, out, softmax_lse, workspace);
}

// The decode's checks; the buffers' own are made where the call runs.
void mla_decode_into_meta(const at::Tensor& q, const at::Tensor& kv_cache,
                          const at::Tensor& block_table, const at::Tensor& cache_seqlens,
                          const std::optional<at::Tensor>& tile_scheduler_metadata,
                          const std::optional<at::Tensor>& num_splits, const double softmax_scale,
                          const bool causal, const std::optional<at::Tensor>& kv_scale,
                          at::Tensor& out, const std::optional<at::Tensor>& softmax_lse,
                          const std::optional<at::Tensor>& /*workspace*/) {
  const at::Tensor cache = paged_cache(kv_cache);
  check_buffers_on_device(q, out, softmax_lse);
  mla_decode_meta(q, cache, block_table, cache_seqlens, tile_scheduler_metadata, num_splits,
                  softmax_scale, causal, kv_scale);
}

namespace {

// What the sparse call's checks find: sizes in the caller's layout; every query token is one
// sequence of the kernels, of `heads` rows over a list of `topk` slots.
struct SparseShape {
  c10::SymInt batch_size, num_q_tokens, num_heads, topk;
  bool records;  // an FP8 record cache, else a 16-bit one
};

bool is_record_cache(const at::Tensor& kv_cache) {
  return kv_cache.scalar_type() == at::kByte || kv_cache.scalar_type() == at::kFloat8_e4m3fn;
}

// The sparse decode's argument checks, in the order of their texts; the sizes may be symbolic.
// The partition's are made when the caller passes one (null otherwise).
SparseShape check_sparse_arguments(const at::Tensor& q, const at::Tensor& kv_cache,
                                   const at::Tensor& indices, const double softmax_scale,
                                   const at::Tensor* tile_scheduler_metadata,
                                   const at::Tensor* num_splits, c10::DeviceType device_type) {
  check_sm90();
  const std::string device_name = c10::DeviceTypeName(device_type, /*lower_case=*/true);
  for (const auto& [t, name] :
       {std::pair{&q, "q"}, {&kv_cache, "kv_cache"}, {&indices, "indices"}}) {
    TORCH_CHECK(t->device().type() == device_type,
                format(msg::WriteOnDevice, name, device_name, t->device()));
  }
  TORCH_CHECK(q.scalar_type() == at::kBFloat16 || q.scalar_type() == at::kHalf,
              msg::kText[msg::UnsupportedDtype]);
  TORCH_CHECK(q.dim() == 4 && holds(q.sym_size(2) >= 1) &&
                  holds(q.sym_size(2) <= kMaxRowsPerHead) &&
                  holds(q.sym_size(3) == vexel::kMlaHeadDim),
              format(msg::SparseQShape, kMaxRowsPerHead, q.sym_sizes()));
  const c10::SymInt batch_size = q.sym_size(0), num_q_tokens = q.sym_size(1);

  // A record cache is bytes, however its tensor is typed; a 16-bit cache has q's type.
  const bool records = is_record_cache(kv_cache);
  const int64_t row_size = records ? kRecordBytes : vexel::kMlaHeadDim;
  TORCH_CHECK(
      (records || kv_cache.scalar_type() == q.scalar_type()) && kv_cache.dim() == 4 &&
          holds(kv_cache.sym_size(1) == vexel::kMlaBlockN) && holds(kv_cache.sym_size(2) == 1) &&
          holds(kv_cache.sym_size(3) == row_size),
      format(msg::SparseCache, q.scalar_type(), kv_cache.scalar_type(), kv_cache.sym_sizes()));
  // Its rotary channels are bf16, copied into the tile as they are.
  TORCH_CHECK(!records || q.scalar_type() == at::kBFloat16,
              format(msg::SparseRecordQuery, q.scalar_type()));
  TORCH_CHECK(indices.scalar_type() == at::kInt && indices.dim() == 3 &&
                  holds(indices.sym_size(0) == batch_size) &&
                  holds(indices.sym_size(1) == num_q_tokens) && holds(indices.sym_size(2) >= 1) &&
                  holds(indices.sym_size(2) <= kMaxRowsPerHead) &&
                  holds(indices.sym_stride(2) == 1),
              format(msg::SparseIndices, batch_size, num_q_tokens, kMaxRowsPerHead,
                     indices.scalar_type(), indices.sym_sizes()));
  const c10::SymInt query_tokens = batch_size * num_q_tokens;
  TORCH_CHECK(holds(batch_size >= 1) && holds(query_tokens < MaxBatchSize),
              format(msg::SparseQueryTokens, MaxBatchSize - 1, batch_size, num_q_tokens));
  TORCH_CHECK(holds(query_tokens * q.sym_size(2) <= kMaxGridX),
              format(msg::CombineGrid, query_tokens, 1, q.sym_size(2), kMaxGridX));
  check_same_device(kv_cache, "kv_cache", q);
  check_same_device(indices, "indices", q);
  TORCH_CHECK(holds(q.sym_stride(-1) == 1) && holds(kv_cache.sym_stride(-1) == 1),
              msg::kText[msg::LastDimContiguous]);
  check_aligned(q, "q");
  if (records) {
    check_records_aligned(kv_cache);
  } else {
    check_aligned(kv_cache, "kv_cache");
  }
  check_softmax_scale(softmax_scale);
  if (tile_scheduler_metadata != nullptr) {
    check_partition_tensors(*tile_scheduler_metadata, *num_splits, device_type);
    check_partition_rows(*tile_scheduler_metadata);
    // Split slots are named by num_splits[b]; an array of another batch names slots outside the
    // accumulators.
    TORCH_CHECK(num_splits->dim() == 1 && holds(num_splits->sym_size(0) == query_tokens + 1),
                format(msg::SparseNumSplitsShape, query_tokens + 1, num_splits->sym_sizes()));
    check_same_device(*tile_scheduler_metadata, "tile_scheduler_metadata", q);
    check_same_device(*num_splits, "num_splits", q);
    check_aligned(*tile_scheduler_metadata, "tile_scheduler_metadata");
  }
  return {batch_size, num_q_tokens, q.sym_size(2), indices.sym_size(2), records};
}

// The partition the caller passed (checked with the arguments), or one made for this call over
// `lengths`, every query token's list length.
Partition sparse_partition(const SparseShape& shape, const at::Tensor& lengths,
                           const std::optional<at::Tensor>& tile_scheduler_metadata,
                           const std::optional<at::Tensor>& num_splits, const bool shape_only) {
  if (tile_scheduler_metadata) return {*tile_scheduler_metadata, *num_splits};
  const int64_t heads = shape.num_heads.guard_int(__FILE__, __LINE__);
  const std::vector<at::Tensor> made = shape_only ? metadata_meta(lengths, heads, 1, kPublicNames)
                                                  : metadata(lengths, heads, 1, kPublicNames);
  return {made[0], made[1]};
}

const at::Tensor* given(const std::optional<at::Tensor>& t) { return t ? &*t : nullptr; }

// The sparse decode; the outputs that are not given are allocated.
std::vector<at::Tensor> sparse_decode(const at::Tensor& q, const at::Tensor& kv_cache,
                                      const at::Tensor& indices,
                                      const std::optional<at::Tensor>& tile_scheduler_metadata,
                                      const std::optional<at::Tensor>& num_splits,
                                      const double softmax_scale,
                                      const std::optional<at::Tensor>& out_given = std::nullopt,
                                      const std::optional<at::Tensor>& lse_given = std::nullopt,
                                      const std::optional<at::Tensor>& workspace = std::nullopt) {
  TORCH_CHECK(tile_scheduler_metadata.has_value() == num_splits.has_value(),
              format(msg::MetadataTogether));
  const SparseShape shape =
      check_sparse_arguments(q, kv_cache, indices, softmax_scale, given(tile_scheduler_metadata),
                             given(num_splits), kDeviceType);
  const int64_t batch = shape.batch_size.expect_int();
  const int64_t tokens = shape.num_q_tokens.expect_int();
  const int64_t heads = shape.num_heads.expect_int();
  const int64_t topk = shape.topk.expect_int();
  const int64_t head_size_v = vexel::kMlaHeadDimV;
  const std::vector<int64_t> out_sizes = {batch, tokens, heads, head_size_v};
  const std::vector<int64_t> lse_sizes = {batch, heads, tokens};
  if (out_given) check_out(*out_given, out_sizes, q);
  if (lse_given) check_output(*lse_given, "softmax_lse", lse_sizes, at::kFloat, q);
  if (out_given) {
    check_no_overlap(*out_given, lse_given,
                     {{&q, "q"},
                      {&kv_cache, "kv_cache"},
                      {&indices, "indices"},
                      {given(tile_scheduler_metadata), "tile_scheduler_metadata"},
                      {given(num_splits), "num_splits"}});
  }
  // Without query tokens there is nothing to compute or schedule.
  if (tokens == 0) {
    return {out_given ? *out_given : at::empty(out_sizes, q.options()),
            lse_given ? *lse_given : at::empty(lse_sizes, q.options().dtype(at::kFloat))};
  }
  check_device_alive();
  const vexel::platform::DeviceGuard guard(q.get_device());

  // Every query token is a sequence of `heads` rows of one cache head: q and out as (tokens,
  // heads, 1, channels), the log-sum-exp as contiguous (tokens, 1, heads). The caller's buffers
  // are those when their strides allow; otherwise the results are computed aside and copied in.
  const int64_t query_tokens = batch * tokens;
  const at::Tensor q_rows = q.reshape({query_tokens, heads, 1, vexel::kMlaHeadDim});
  const at::Tensor slots = indices.reshape({query_tokens, topk});
  const std::vector<int64_t> out_rows = {query_tokens, heads, 1, head_size_v};
  const std::vector<int64_t> lse_rows = {query_tokens, 1, heads};
  const std::optional<at::Tensor> out_direct =
      out_given ? view_as(*out_given, out_rows, false) : std::nullopt;
  const std::optional<at::Tensor> lse_direct =
      lse_given ? view_as(lse_given->transpose(1, 2), lse_rows, true) : std::nullopt;
  const at::Tensor out = out_direct ? *out_direct : at::empty(out_rows, q.options());
  const at::Tensor softmax_lse =
      lse_direct ? *lse_direct : at::empty(lse_rows, q.options().dtype(at::kFloat));
  const at::Tensor lengths = at::full({query_tokens}, topk, indices.options());
  const auto [metadata, splits] =
      sparse_partition(shape, lengths, tile_scheduler_metadata, num_splits, false);

  DecodeRecord record = decode_record(q_rows, kv_cache, out, softmax_lse, lengths, metadata, splits,
                                      softmax_scale, static_cast<int>(heads), workspace);
  FwdMlaParams& params = record.params;
  params.indices_ptr = slots.data_ptr();
  params.indices_batch_stride = slots.stride(0);
  params.num_slots = kv_cache.size(0) * vexel::kMlaBlockN;
  params.max_num_blocks_per_seq =
      static_cast<int>((topk + vexel::kMlaBlockN - 1) / vexel::kMlaBlockN);
  const auto stream = vexel::platform::current_stream(q.get_device());
  run_launcher([&] {
    if (shape.records) {
      run_mla_decode_sparse<cutlass::bfloat16_t, GatheredRecords>(params, stream);
    } else if (q.scalar_type() == at::kBFloat16) {
      run_mla_decode_sparse<cutlass::bfloat16_t, GatheredRows<cutlass::bfloat16_t>>(params, stream);
    } else {
      run_mla_decode_sparse<cutlass::half_t, GatheredRows<cutlass::half_t>>(params, stream);
    }
  });
  // Computed aside, out and the log-sum-exp are contiguous and take the caller's shapes.
  const at::Tensor lse = softmax_lse.view({batch, tokens, heads}).transpose(1, 2);
  if (out_given && !out_direct) out_given->copy_(out.view(out_sizes));
  if (lse_given && !lse_direct) lse_given->copy_(lse);
  return {out_given ? *out_given : out.view(out_sizes), lse_given ? *lse_given : lse.contiguous()};
}

// The shape-only sparse decode: the same checks, outputs of the right sizes.
std::vector<at::Tensor> sparse_decode_meta(const at::Tensor& q, const at::Tensor& kv_cache,
                                           const at::Tensor& indices,
                                           const std::optional<at::Tensor>& tile_scheduler_metadata,
                                           const std::optional<at::Tensor>& num_splits,
                                           const double softmax_scale) {
  TORCH_CHECK(tile_scheduler_metadata.has_value() == num_splits.has_value(),
              format(msg::MetadataTogether));
  const SparseShape shape =
      check_sparse_arguments(q, kv_cache, indices, softmax_scale, given(tile_scheduler_metadata),
                             given(num_splits), device_type_for(q, /*shape_only=*/true));
  const auto opts = q.options();
  if (!holds(shape.num_q_tokens == 0)) {
    sparse_partition(shape,
                     at::empty_symint({shape.batch_size * shape.num_q_tokens},
                                      indices.options().dtype(at::kInt)),
                     tile_scheduler_metadata, num_splits, true);
  }
  return {at::empty_symint({shape.batch_size, shape.num_q_tokens, shape.num_heads,
                            c10::SymInt(vexel::kMlaHeadDimV)},
                           opts),
          at::empty_symint({shape.batch_size, shape.num_heads, shape.num_q_tokens},
                           opts.dtype(at::kFloat))};
}

}  // namespace

std::vector<at::Tensor> mla_decode_sparse(const at::Tensor& q, const at::Tensor& kv_cache,
                                          const at::Tensor& indices,
                                          const std::optional<at::Tensor>& tile_scheduler_metadata,
                                          const std::optional<at::Tensor>& num_splits,
                                          const double softmax_scale) {
  const at::Tensor cache = paged_cache(kv_cache);
  return sparse_decode(q, cache, indices, tile_scheduler_metadata, num_splits, softmax_scale);
}

std::vector<at::Tensor> mla_decode_sparse_meta(
    const at::Tensor& q, const at::Tensor& kv_cache, const at::Tensor& indices,
    const std::optional<at::Tensor>& tile_scheduler_metadata,
    const std::optional<at::Tensor>& num_splits, const double softmax_scale) {
  const at::Tensor cache = paged_cache(kv_cache);
  return sparse_decode_meta(q, cache, indices, tile_scheduler_metadata, num_splits, softmax_scale);
}

void mla_decode_sparse_into(const at::Tensor& q, const at::Tensor& kv_cache,
                            const at::Tensor& indices,
                            const std::optional<at::Tensor>& tile_scheduler_metadata,
                            const std::optional<at::Tensor>& num_splits, const double softmax_scale,
                            at::Tensor& out, const std::optional<at::Tensor>& softmax_lse,
                            const std::optional<at::Tensor>& workspace) {
  const at::Tensor cache = paged_cache(kv_cache);
  sparse_decode(q, cache, indices, tile_scheduler_metadata, num_splits, softmax_scale, out,
                softmax_lse, workspace);
}

// The decode's checks; the buffers' own are made where the call runs.
void mla_decode_sparse_into_meta(const at::Tensor& q, const at::Tensor& kv_cache,
                                 const at::Tensor& indices,
                                 const std::optional<at::Tensor>& tile_scheduler_metadata,
                                 const std::optional<at::Tensor>& num_splits,
                                 const double softmax_scale, at::Tensor& out,
                                 const std::optional<at::Tensor>& softmax_lse,
                                 const std::optional<at::Tensor>& /*workspace*/) {
  const at::Tensor cache = paged_cache(kv_cache);
  check_buffers_on_device(q, out, softmax_lse);
  sparse_decode_meta(q, cache, indices, tile_scheduler_metadata, num_splits, softmax_scale);
}

namespace {

bool is_fp8(const at::ScalarType t) {
  return t == at::kFloat8_e4m3fn || t == at::kFloat8_e5m2 || t == at::kFloat8_e4m3fnuz ||
         t == at::kFloat8_e5m2fnuz;
}

// Whether `part` holds a row part of `channels` per token and head: (tokens, heads, channels),
// or (tokens, channels) for one head.
bool is_row_part(const at::Tensor& part, const c10::SymInt& tokens, const c10::SymInt& heads,
                 const int64_t channels) {
  const bool heads_hold =
      part.dim() == 3 ? holds(part.sym_size(1) == heads) : part.dim() == 2 && holds(heads == 1);
  return heads_hold && holds(part.sym_size(0) == tokens) && holds(part.sym_size(-1) == channels);
}

// The cache write's checks, for tensors on `device_type`: the device's for the write, Meta for
// the shape-only implementation, whose sizes may be symbolic. With `rope`, new_latent is the
// rows' latent part and rope their rotary part.
void check_write_kv_cache(const at::Tensor& kv_cache, const at::Tensor& new_latent,
                          const at::Tensor& slot_mapping, const std::optional<at::Tensor>& kv_scale,
                          const std::optional<at::Tensor>& rope,
                          const c10::DeviceType device_type) {
  const std::string device_name = c10::DeviceTypeName(device_type, /*lower_case=*/true);
  const at::Tensor* rope_part = rope.has_value() ? &*rope : nullptr;
  for (const auto& [t, name] : {std::pair{&kv_cache, "kv_cache"},
                                {&new_latent, "new_latent"},
                                {&slot_mapping, "slot_mapping"},
                                {rope_part, "rope"}}) {
    TORCH_CHECK(t == nullptr || t->device().type() == device_type,
                format(msg::WriteOnDevice, name, device_name, t->device()));
  }
  const at::ScalarType cache_dtype = kv_cache.scalar_type();
  const bool fp8 = cache_dtype == at::kFloat8_e4m3fn;
  const bool records = cache_dtype == at::kByte;
  TORCH_CHECK(fp8 || !is_fp8(cache_dtype), msg::kText[msg::Fp8CacheDtype]);
  TORCH_CHECK(fp8 || records || cache_dtype == at::kBFloat16 || cache_dtype == at::kHalf,
              format(msg::WriteCacheDtype, cache_dtype));
  const at::ScalarType latent_dtype = new_latent.scalar_type();
  TORCH_CHECK(latent_dtype == at::kBFloat16 || latent_dtype == at::kHalf,
              format(msg::WriteLatentDtype, latent_dtype));
  TORCH_CHECK(rope_part == nullptr || rope_part->scalar_type() == latent_dtype,
              format(msg::WriteRopeDtype, latent_dtype, rope_part->scalar_type()));
  if (fp8) {
    TORCH_CHECK(kv_scale.has_value(), msg::kText[msg::Fp8NeedsScale]);
    TORCH_CHECK(kv_scale->scalar_type() == at::kFloat && holds(kv_scale->sym_numel() == 1),
                format(msg::KvScale, kv_scale->scalar_type(), kv_scale->sym_sizes()));
  } else if (records) {
    TORCH_CHECK(!kv_scale.has_value(), msg::kText[msg::WriteRecordScale]);
  } else {
    TORCH_CHECK(!kv_scale.has_value(), format(msg::ScaleNeedsFp8, cache_dtype));
    TORCH_CHECK(latent_dtype == cache_dtype,
                format(msg::WriteSameDtype, cache_dtype, latent_dtype));
  }
  const at::ScalarType slot_dtype = slot_mapping.scalar_type();
  TORCH_CHECK((slot_dtype == at::kLong || slot_dtype == at::kInt) && slot_mapping.dim() == 1 &&
                  (holds(slot_mapping.sym_size(0) <= 1) || holds(slot_mapping.sym_stride(0) == 1)),
              format(msg::SlotMapping, slot_dtype, slot_mapping.sym_sizes()));
  TORCH_CHECK(
      kv_cache.dim() == 4 && holds(kv_cache.sym_size(1) == vexel::kMlaBlockN) &&
          holds(kv_cache.sym_size(3) == (records ? kRecordBytes : vexel::kMlaHeadDim)),
      records ? format(msg::WriteRecordShape, vexel::kMlaBlockN, kRecordBytes, kv_cache.sym_sizes())
              : format(msg::WriteCacheShape, kv_cache.sym_sizes()));
  const c10::SymInt& tokens = slot_mapping.sym_size(0);
  const c10::SymInt& heads = kv_cache.sym_size(2);
  if (rope_part == nullptr) {
    TORCH_CHECK(new_latent.dim() == 3 && is_row_part(new_latent, tokens, heads, vexel::kMlaHeadDim),
                format(msg::WriteLatentShape, tokens, heads, new_latent.sym_sizes()));
  } else {
    TORCH_CHECK(is_row_part(new_latent, tokens, heads, vexel::kMlaHeadDimV),
                format(msg::WriteLatentPartShape, tokens, heads, new_latent.sym_sizes()));
    TORCH_CHECK(is_row_part(*rope_part, tokens, heads, vexel::kMlaHeadDim - vexel::kMlaHeadDimV),
                format(msg::WriteRopeShape, tokens, heads, rope_part->sym_sizes()));
  }
  const at::Tensor* scale = kv_scale.has_value() ? &*kv_scale : nullptr;
  for (const auto& [t, name] : {std::pair{&new_latent, "new_latent"},
                                {&slot_mapping, "slot_mapping"},
                                {scale, "kv_scale"},
                                {rope_part, "rope"}}) {
    TORCH_CHECK(t == nullptr || t->device() == kv_cache.device(),
                format(msg::WriteSameDevice, name, kv_cache.device(), t->device()));
  }
  // An expanded cache holds one element in several places: the write's result would depend on
  // which row lands last.
  TORCH_CHECK(at::has_internal_overlap(kv_cache) != at::MemOverlap::Yes,
              msg::kText[msg::WriteCacheOverlap]);
  for (const auto& [t, name] :
       {std::pair{&kv_cache, "kv_cache"}, {&new_latent, "new_latent"}, {rope_part, "rope"}}) {
    if (t == nullptr) continue;
    TORCH_CHECK(holds(t->sym_stride(-1) == 1), msg::kText[msg::LastDimContiguous]);
    if (records && t == &kv_cache) {
      check_records_aligned(kv_cache);
    } else {
      check_aligned(*t, name);
    }
  }
}

// The step between a row part's heads; a part of two dimensions has one head.
int64_t head_stride(const at::Tensor& part) { return part.dim() == 3 ? part.stride(1) : 0; }

template <class TIn, class TCache>
void run_write_kv_cache_for(const WriteKvCacheParams& params, const at::Tensor& slots,
                            const int64_t rows, const vexel::platform::Stream stream) {
  if (slots.scalar_type() == at::kLong) {
    run_write_kv_cache<TIn, TCache, int64_t>(params, rows, stream);
  } else {
    run_write_kv_cache<TIn, TCache, int32_t>(params, rows, stream);
  }
}

template <class TIn>
void run_write_kv_cache_for(const WriteKvCacheParams& params, const at::ScalarType cache_dtype,
                            const at::Tensor& slots, const int64_t rows,
                            const vexel::platform::Stream stream) {
  if (cache_dtype == at::kFloat8_e4m3fn) {
    run_write_kv_cache_for<TIn, cutlass::float_e4m3_t>(params, slots, rows, stream);
  } else if (cache_dtype == at::kByte) {
    run_write_kv_cache_for<TIn, std::uint8_t>(params, slots, rows, stream);
  } else {
    run_write_kv_cache_for<TIn, TIn>(params, slots, rows, stream);
  }
}

}  // namespace

void write_kv_cache(at::Tensor& kv_cache, const at::Tensor& new_latent,
                    const at::Tensor& slot_mapping, const std::optional<at::Tensor>& kv_scale,
                    const std::optional<at::Tensor>& rope) {
  const at::Tensor cache = paged_cache(kv_cache);
  check_write_kv_cache(cache, new_latent, slot_mapping, kv_scale, rope, kDeviceType);
  const at::Tensor* rope_part = rope.has_value() ? &*rope : nullptr;
  // The cache is written while the rows and slots are read.
  for (const auto& [t, name] : {std::pair{&new_latent, "new_latent"},
                                {&slot_mapping, "slot_mapping"},
                                {rope_part, "rope"}}) {
    if (t == nullptr) continue;
    const at::MemOverlapStatus status = at::get_overlap_status(cache, *t);
    TORCH_CHECK(status != at::MemOverlapStatus::Full && status != at::MemOverlapStatus::Partial,
                format(msg::BufferOverlap, "kv_cache", name));
  }
  const int64_t heads = cache.size(2);
  const int64_t rows = slot_mapping.size(0) * heads;
  if (rows == 0) return;
  check_device_alive();
  const vexel::platform::DeviceGuard guard(cache.get_device());
  WriteKvCacheParams params{};
  params.latent_ptr = new_latent.data_ptr();
  params.cache_ptr = cache.data_ptr();
  params.slot_mapping_ptr = slot_mapping.data_ptr();
  params.kv_scale_ptr = kv_scale.has_value() ? kv_scale->data_ptr<float>() : nullptr;
  params.latent_token_stride = new_latent.stride(0);
  params.latent_head_stride = head_stride(new_latent);
  if (rope_part != nullptr) {
    params.rope_ptr = rope_part->data_ptr();
    params.rope_token_stride = rope_part->stride(0);
    params.rope_head_stride = head_stride(*rope_part);
  }
  params.cache_page_stride = cache.stride(0);
  params.cache_slot_stride = cache.stride(1);
  params.cache_head_stride = cache.stride(2);
  params.num_slots = cache.size(0) * cache.size(1);
  params.num_heads = static_cast<int>(heads);
  params.device_check_ptr = device_check_record();
  const auto stream = vexel::platform::current_stream(cache.get_device());
  const at::ScalarType cache_dtype = cache.scalar_type();
  run_launcher([&] {
    if (new_latent.scalar_type() == at::kBFloat16) {
      run_write_kv_cache_for<cutlass::bfloat16_t>(params, cache_dtype, slot_mapping, rows, stream);
    } else {
      run_write_kv_cache_for<cutlass::half_t>(params, cache_dtype, slot_mapping, rows, stream);
    }
  });
}

void write_kv_cache_meta(at::Tensor& kv_cache, const at::Tensor& new_latent,
                         const at::Tensor& slot_mapping, const std::optional<at::Tensor>& kv_scale,
                         const std::optional<at::Tensor>& rope) {
  const at::Tensor cache = paged_cache(kv_cache);
  // A real cache reaches it when another argument is a meta tensor: that one is misplaced.
  check_write_kv_cache(cache, new_latent, slot_mapping, kv_scale, rope,
                       cache.is_meta() ? c10::DeviceType::Meta : kDeviceType);
}

#if defined(VEXEL_EMULATED)
void refuse_gpu_tensors(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  // The dispatcher picks this kernel for a call with a GPU's tensor among its arguments.
  c10::Device gpu = c10::kCUDA;
  for (const c10::IValue& argument : torch::jit::last(*stack, op.schema().arguments().size())) {
    if (argument.isTensor() && argument.toTensor().is_cuda()) {
      gpu = argument.toTensor().device();
      break;
    }
  }
  TORCH_CHECK(false, format(msg::UnsupportedGpu, gpu));
}
#endif

void synchronize() {
  const vexel::platform::Error e = vexel::platform::synchronize();
  TORCH_CHECK(e == vexel::platform::kSuccess, format(msg::DeviceError, device_error_text(e)));
}

std::vector<int64_t> device_properties() {
  const vexel::platform::DeviceProperties props = vexel::platform::device_properties();
  return {props.major, props.minor, props.multiprocessor_count};
}

#if defined(VEXEL_EMULATED)
std::vector<int64_t> emulator_progress() {
  const vexel::emu::GridProgress progress = vexel::emu::grid_progress();
  return {static_cast<int64_t>(progress.finished), static_cast<int64_t>(progress.total)};
}
#endif

int64_t decode_workspace_size(const int64_t sequences, const int64_t heads_k, const int64_t rows,
                              const int64_t partitions) {
  TORCH_CHECK(sequences >= 0 && heads_k >= 0 && rows >= 0 && partitions >= 0,
              format(msg::WorkspaceSizes, sequences, heads_k, rows, partitions));
  return accumulator_bytes(sequences, heads_k, rows, partitions);
}

std::string configuration() {
  return c10::str("head_size ", kMlaHeadDim, "\nhead_size_v ", kMlaHeadDimV, "\nrows_per_tile ",
                  kMlaBlockM, "\npage_size ", kMlaBlockN, "\nwarps ", kMlaNWarps,
                  "\nmax_partitions ", kMaxPartitions, "\nmetadata_row_size ",
                  kTileSchedulerMetaDataSize, "\nmax_batch_size ", MaxBatchSize,
                  "\nfixed_overhead_blocks ", kFixedOverheadNumBlocks, "\nmax_rows_per_head ",
                  kMaxRowsPerHead, "\nrecord_bytes ", kRecordBytes, "\nrecord_group_size ",
                  kRecordGroupChannels, "\nrecord_scale_offset ", kRecordScaleOffset,
                  "\nrecord_rope_offset ", kRecordRopeOffset, "\n");
}

std::string library_file() {
  Dl_info info{};
  TORCH_CHECK(dladdr(reinterpret_cast<void*>(&library_file), &info) != 0 && info.dli_fname,
              format(msg::LibraryFile));
  return info.dli_fname;
}

}  // namespace vexel
