// Host operators: argument checks, outputs, parameter records and the launches. Nothing
// here waits for the device.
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
#include <string>
#include <unordered_map>
#include <vector>

#include <ATen/TensorUtils.h>

#include "platform/device_context.h"
#include "torch-ext/torch_binding.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/device_check_record.h"
#include "vexel_mla/messages.h"
#include "vexel_mla/vexel_fwd_mla.h"
#include "vexel_mla/vexel_fwd_mla_metadata.h"
#include "vexel_mla/vexel_write_kv_cache.h"

namespace {

#if defined(VEXEL_EMULATED)
// The one memory type the operators accept: on_device compares against it, and write_kv_cache
// hands it to check_write_kv_cache, whose Meta variant differs in just this argument.
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CPU;  // the emulated device's memory
#else
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CUDA;
#endif

// Compares the device type alone, so tensors on two different GPUs both pass; check_same_device
// compares the full device, index included.
bool on_device(const at::Tensor& t) { return t.device().type() == kDeviceType; }

// Row counts whose tile count is computed in 32 bits without overflow.
constexpr int64_t kMaxRowsPerHead = std::numeric_limits<int32_t>::max() - (vexel::MlaBlockM - 1);

using vexel::messages::format;
namespace msg = vexel::messages;

// Each device's record of its device checks, made on first use and kept for the process.
struct MappedRecord {
  // Host address of the mapped allocation, which recorded_check copies from; `device` is the
  // address of the same memory that is passed to kernels in device_check_ptr. Neither is freed
  // here.
  const Device_check_record* host;
  void* device;
};
// Guards the map returned by records(); both functions that touch the map take it first. As a
// function-local static it is constructed on first use, whatever the initialization order of other
// units.
std::mutex& records_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Keyed by device index. The map is heap-allocated and never deleted, so it stays usable while
// static destructors run at process exit, and the mapped memory it names stays valid for kernels
// still queued then.
std::unordered_map<int, MappedRecord>& records() {
  static auto* by_device = new std::unordered_map<int, MappedRecord>;
  return *by_device;
}

// The device address of the current device's record, for the kernels.
void* device_check_record() {
  // The current device decides which record is returned, so a caller must have its DeviceGuard in
  // place before asking. Both operators that pass the record to kernels create the guard first;
  // without it a kernel could get the record of another device.
  const int device = vexel::platform::current_device();
  // Held across lookup, allocation and insertion, so two threads making the first call for a
  // device cannot both allocate a record.
  const std::lock_guard<std::mutex> lock(records_mutex());
  auto it = records().find(device);
  if (it == records().end()) {
    void* host = nullptr;
    void* address = nullptr;
    const vexel::platform::Error e =
        vexel::platform::alloc_mapped_host(sizeof(Device_check_record), &host, &address);
    // Raises before anything is inserted, so a failed allocation leaves no entry behind and the
    // next call tries again.
    TORCH_CHECK(e == vexel::platform::kSuccess,
                format(msg::DeviceCheckRecord, vexel::platform::get_error_string(e)));
    it = records()
             .emplace(device, MappedRecord{static_cast<Device_check_record*>(host), address})
             .first;
  }
  return it->second.device;
}

// The violation the current device's record holds, as the combine kernel prints it without
// its line end; empty if none.
std::string recorded_check() {
  // Local copy of the mapped record, so that the termination and formatting below work on private
  // memory and the lock can be dropped early.
  Device_check_record record;
  {
    const std::lock_guard<std::mutex> lock(records_mutex());
    const auto it = records().find(vexel::platform::current_device());
    // Looks up without creating: no entry means no kernel was given a record for this device, so
    // there is no violation to report.
    if (it == records().end()) return {};
    std::memcpy(&record, it->second.host, sizeof record);
  }
  if (record.claimed == 0) return {};
  // Forces a terminator into the last byte of each text field, since a text that fills its array
  // would otherwise let the %s conversions run past it.
  record.file[sizeof record.file - 1] = record.check[sizeof record.check - 1] =
      record.unit[sizeof record.unit - 1] = '\0';
  char text[sizeof record + 64];
  const int n = std::snprintf(text, sizeof text, VEXEL_DEVICE_CHECK_FORMAT, record.file,
                              record.line, record.check, record.unit, record.index, record.value);
  // snprintf returns the length the full text needs, even when it had to cut it. For a text of 80
  // characters the result keeps 79, dropping the line end; for a cut text the minimum is the
  // buffer size, and one less is exactly the characters that were stored before the terminator.
  return std::string(text, std::min<std::size_t>(n, sizeof text) - 1);
}

// The runtime's text for `e`, and the violation of a device check that caused it.
std::string device_error_text(vexel::platform::Error e) {
  // The record is consulted only for a real error; on success the result is just the runtime's own
  // text, with no cause in parentheses.
  const std::string cause = e == vexel::platform::kSuccess ? "" : recorded_check();
  const std::string text = vexel::platform::get_error_string(e);
  return cause.empty() ? text : text + " (" + cause + ")";
}

// A kernel that failed earlier leaves the device unable to run anything; raising it here keeps
// the launch code's process-ending runtime check for direct callers only.
void check_device_alive() {
  // Called by the operators after their argument checks and before their launches, so a mistake in
  // the arguments is reported as such even on a device that has already failed.
  const vexel::platform::Error e = vexel::platform::get_last_error();
  TORCH_CHECK(e == vexel::platform::kSuccess, format(msg::DeviceFailed, device_error_text(e)));
}

}  // namespace

// Sizes the split plan on the host and launches the kernel that fills it. The two tensors come
// back as soon as the launch is queued: one metadata row per partition and batch_size + 1 split
// entries, the shapes that mla_decode demands. Whatever reads them must be ordered behind that
// launch, as work on the same stream is.
std::vector<at::Tensor> get_mla_metadata(at::Tensor& seqlens_k, const int64_t num_heads_per_head_k,
                                         const int64_t num_heads_k) {
  TORCH_CHECK(on_device(seqlens_k), msg::kText[msg::SeqlensOnDevice]);
  TORCH_CHECK(seqlens_k.is_contiguous(), msg::kText[msg::SeqlensContiguousDefault]);
  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, msg::kText[msg::SeqlensInt32Default]);
  TORCH_CHECK(num_heads_k >= 1, format(msg::HeadsKAtLeastOne, num_heads_k));
  TORCH_CHECK(num_heads_per_head_k >= 1 && num_heads_per_head_k <= kMaxRowsPerHead,
              format(msg::HeadsPerHeadKRange, kMaxRowsPerHead, num_heads_per_head_k));
  const int64_t num_sequences = seqlens_k.size(0);
  TORCH_CHECK(num_sequences >= 1, msg::kText[msg::SeqlensNotEmpty]);
  TORCH_CHECK(num_sequences < MaxBatchSize,
              format(msg::SeqlensAtMost, MaxBatchSize - 1, num_sequences));
  const int batch_size = static_cast<int>(num_sequences);
  int* seqlens_k_ptr = seqlens_k.data_ptr<int>();
  // The outputs inherit device and dtype from seqlens_k. The int32 check above is therefore also
  // what makes the data_ptr<int>() calls on them valid.
  const auto options = seqlens_k.options();

  const int sm_count = vexel::platform::device_properties().multiprocessor_count;
  // Rounds up to whole tiles of MlaBlockM rows: with 64 rows per tile, 1 to 64 query heads per
  // cache head give one tile and 65 give (65 + 63) / 64 = 2.
  const int num_row_tiles =
      (static_cast<int>(num_heads_per_head_k) + vexel::MlaBlockM - 1) / vexel::MlaBlockM;
  // More partitions than the combine kernel merges would only add empty ones beyond what one
  // wave of decode blocks fills; every sm_90 part has fewer multiprocessors than that.
  const int num_partitions = static_cast<int>(std::min<int64_t>(
      static_cast<int64_t>(sm_count) / num_heads_k / num_row_tiles, vexel::MaxPartitions));
  // The integer divisions reach zero when one partition alone needs more blocks than there are
  // multiprocessors. With 132 of them, one cache head and two row tiles give 132 / 1 / 2 = 66
  // before the cap, while 128 cache heads and two tiles give 132 / 128 / 2 = 0 and raise here.
  TORCH_CHECK(num_partitions >= 1,
              format(msg::NoPartitionLeft, num_heads_k, num_row_tiles, sm_count));
  check_device_alive();

  at::Tensor tile_scheduler_metadata =
      at::empty({num_partitions, TileSchedulerMetaDataSize}, options);
  at::Tensor num_splits = at::empty({batch_size + 1}, options);

  // Makes the device of seqlens_k current until the function returns, so that the launch goes to
  // the device that owns the pointers in the record.
  const vexel::platform::DeviceGuard guard(seqlens_k.get_device());
  const auto stream = vexel::platform::current_stream(seqlens_k.get_device());

  Mla_metadata_params params{};
  params.seqlens_k_ptr = seqlens_k_ptr;
  params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr<int>();
  params.num_splits_ptr = num_splits.data_ptr<int>();
  params.batch_size = batch_size;
  params.block_size_n = vexel::MlaBlockN;
  params.fixed_overhead_num_blocks = FixedOverheadNumBlocks;
  params.num_partitions = num_partitions;
  get_mla_metadata_func(params, stream);

  return {tile_scheduler_metadata, num_splits};
}

namespace {

// log2(e), which turns a scale for a natural exponential into one for a base-2 exponential: exp(s
// * x) equals 2^(s * kLog2e * x). A softmax_scale of 0.5 becomes about 0.7213.
constexpr double kLog2e = 1.4426950408889634;

// Compares the dimension count and every size.
void check_shape(const at::Tensor& t, torch::IntArrayRef sizes, msg::Id message) {
  TORCH_CHECK(t.sizes() == sizes, msg::kText[message]);
}

// Compares type and index, so a tensor on another GPU is refused although on_device accepts it.
void check_same_device(const at::Tensor& t, const char* name, const at::Tensor& q) {
  TORCH_CHECK(t.device() == q.device(), format(msg::SameDevice, name, q.device(), t.device()));
}

// The kernels copy query and cache rows in 16-byte pieces; `start` is the byte address where t
// begins, or for a shape-only tensor its storage offset in bytes. Sizes may be symbolic.
void check_aligned(const at::Tensor& t, const char* name, const c10::SymInt& start) {
  // Strides count elements, and eight 16-bit elements fill one 16-byte piece. In a cache of
  // one-byte elements the same eight take 8 bytes.
  constexpr int64_t kPieceElements = 8;
  bool aligned = start % 16 == 0;
  // Tests every dimension but the last, whose stride the callers require to be 1. A dimension of
  // size 0 or 1 is never stepped along, so its stride is ignored. A row stride of 576 passes, 580
  // does not, because 580 % 8 is 4 and the second row would start in the middle of a piece.
  for (int64_t d = 0; d + 1 < t.dim(); ++d) {
    aligned = aligned && (t.sym_size(d) <= 1 || t.sym_stride(d) % kPieceElements == 0);
  }
  TORCH_CHECK(aligned, format(msg::Aligned, name));
}

void check_aligned(const at::Tensor& t, const char* name) {
  // Real tensors are judged by their absolute address, which covers both the allocation and any
  // offset of a view into it.
  check_aligned(t, name,
                c10::SymInt(static_cast<int64_t>(reinterpret_cast<std::uintptr_t>(t.data_ptr()))));
}

}  // namespace

namespace {

// A caller's output buffer: on q's device, contiguous, of the call's shape and dtype.
void check_output(const at::Tensor& t, const char* name, torch::IntArrayRef sizes,
                  at::ScalarType dtype, const at::Tensor& q) {
  // Contiguity is required here because mla_decode calls view() on these buffers to split the head
  // dimension, and the exact sizes because the results are written or copied without broadcasting.
  TORCH_CHECK(t.device() == q.device() && t.is_contiguous() && t.sizes() == sizes &&
                  t.scalar_type() == dtype,
              format(msg::OutputTensor, name, sizes, dtype, q.device(), t.sizes(), t.scalar_type(),
                     t.device(), t.is_contiguous() ? "contiguous" : "not contiguous"));
}

// `t` viewed with `sizes` without a copy, if its strides allow; contiguous too if asked.
std::optional<at::Tensor> view_as(const at::Tensor& t, torch::IntArrayRef sizes, bool contiguous) {
  // Yields strides only if the new sizes can be laid over the existing memory; merging two
  // dimensions needs the outer stride to equal the inner size times the inner stride.
  const auto strides = at::detail::computeStride(t.sizes(), t.strides(), sizes);
  if (!strides) return std::nullopt;
  // Shares t's storage and offset, so a kernel that writes through the view writes straight into
  // the caller's buffer.
  at::Tensor view = t.as_strided(sizes, *strides);
  if (contiguous && !view.is_contiguous()) return std::nullopt;
  return view;
}

// Both decode operators: the outputs that are not given are allocated.
std::vector<at::Tensor> mla_decode(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const std::optional<at::Tensor>& out_given, const std::optional<at::Tensor>& lse_given);

}  // namespace

// Allocates both outputs. The caller's `q` handle is passed on by reference and on return names
// the regrouped tensor of shape (batch, tokens * group, cache heads, head size), not the one that
// was handed in; the element values themselves are not modified.
std::vector<at::Tensor> mha_fwd_kvcache_mla(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits) {
  return mla_decode(q, kcache, vcache_, head_size_v, seqlens_k, block_table, softmax_scale,
                    is_causal_, tile_scheduler_metadata, num_splits, std::nullopt, std::nullopt);
}

// Writes into the caller's buffers. Without `softmax_lse` the log-sums are still computed, into a
// tensor that is dropped with the ignored return value.
void mla_decode_into(const at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache,
                     const int64_t head_size_v, const at::Tensor& seqlens_k,
                     const at::Tensor& block_table, const double softmax_scale, const bool causal,
                     const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
                     at::Tensor& out, const std::optional<at::Tensor>& softmax_lse) {
  // mla_decode reassigns its `q` argument, so it gets a second handle to the same data and the
  // caller's tensor keeps its shape.
  at::Tensor rows = q;
  mla_decode(rows, kcache, vcache, head_size_v, seqlens_k, block_table, softmax_scale, causal,
             tile_scheduler_metadata, num_splits, out, softmax_lse);
}

namespace {

// Checks the arguments, regroups query heads into rows, picks or allocates buffers in the kernels'
// layout, launches decode and combine, then maps the results back to the caller's head order. The
// checks precede the launches because the launcher's own assertions are not meant for caller
// mistakes.
std::vector<at::Tensor> mla_decode(
    at::Tensor& q, const at::Tensor& kcache, const at::Tensor& vcache_, const int64_t head_size_v,
    const at::Tensor& seqlens_k, const at::Tensor& block_table, const double softmax_scale,
    bool is_causal_, const at::Tensor& tile_scheduler_metadata, const at::Tensor& num_splits,
    const std::optional<at::Tensor>& out_given, const std::optional<at::Tensor>& lse_given) {
  const vexel::platform::DeviceProperties props = vexel::platform::device_properties();
  const bool is_sm90 = props.major == 9 && props.minor == 0;
  TORCH_CHECK(is_sm90, msg::kText[msg::IsSm90]);

  const auto q_dtype = q.dtype();
  TORCH_CHECK(kcache.dtype() == q_dtype, msg::kText[msg::SameDtype]);

  TORCH_CHECK(on_device(q), msg::kText[msg::QOnDevice]);
  TORCH_CHECK(on_device(kcache), msg::kText[msg::KcacheOnDevice]);
  TORCH_CHECK(on_device(vcache_), msg::kText[msg::VcacheOnDevice]);

  TORCH_CHECK(q.stride(-1) == 1, msg::kText[msg::LastDimContiguous]);
  TORCH_CHECK(kcache.stride(-1) == 1, msg::kText[msg::LastDimContiguous]);
  TORCH_CHECK(vcache_.stride(-1) == 1, msg::kText[msg::LastDimContiguous]);

  TORCH_CHECK(on_device(block_table), msg::kText[msg::BlockTableOnDevice]);
  TORCH_CHECK(block_table.dtype() == torch::kInt32, msg::kText[msg::BlockTableInt32]);
  TORCH_CHECK(block_table.stride(-1) == 1, msg::kText[msg::BlockTableLastDim]);

  // The first four sizes of q are read next.
  TORCH_CHECK(q.dim() >= 4, msg::kText[msg::QShape]);
  const int batch_size = static_cast<int>(q.size(0));
  const int num_q_tokens = static_cast<int>(q.size(1));
  const int num_q_heads = static_cast<int>(q.size(2));
  const int head_size = static_cast<int>(q.size(3));
  TORCH_CHECK(head_size % 8 == 0, msg::kText[msg::HeadSizeMultiple]);
  TORCH_CHECK(head_size_v % 32 == 0, msg::kText[msg::HeadSizeVMultiple]);

  const int max_num_blocks_per_seq = static_cast<int>(block_table.size(1));
  const int num_blocks = static_cast<int>(kcache.size(0));
  const int page_block_size = static_cast<int>(kcache.size(1));
  const int num_heads_k = static_cast<int>(kcache.size(2));
  TORCH_CHECK(batch_size > 0, msg::kText[msg::BatchPositive]);
  // Guards the division below; a cache without heads holds nothing to attend to.
  TORCH_CHECK(num_heads_k > 0, format(msg::KcacheHeads, num_heads_k));
  TORCH_CHECK(num_q_heads % num_heads_k == 0, msg::kText[msg::HeadsDivide]);
  const int head_group_size = num_q_heads / num_heads_k;

  // A single query token always uses the non-causal kernel instance, whatever the caller asked
  // for; the launcher chooses the instance by this flag.
  const bool is_causal = num_q_tokens == 1 ? false : is_causal_;

  // All query heads that share a cache head become consecutive rows of one kernel head,
  // token-major: row t * G + g of head h is token t of caller head h * G + g.
  TORCH_CHECK(q.dim() == 4, msg::kText[msg::QShape]);
  // With G = 4 query heads per cache head, caller head 7 is h = 1, g = 3, so its token 1 lands in
  // row 1 * 4 + 3 = 7 of kernel head 1. The transpose puts the group next to the tokens, and the
  // reshape merges the two, copying only if the strides do not allow a view. From here on `q` is
  // this tensor, and the later alignment check and strides refer to it.
  q = q.view({batch_size, num_q_tokens, num_heads_k, head_group_size, head_size})
          .transpose(2, 3)
          .reshape({batch_size, num_q_tokens * head_group_size, num_heads_k, head_size});
  const int seqlen_q = num_q_tokens * head_group_size;
  const int num_heads = num_heads_k;

  check_shape(q, {batch_size, seqlen_q, num_heads, head_size}, msg::QShape);
  // One comparison with q's head size and the derived head count ties the cache to the query; page
  // and block counts are taken from the cache itself, so for them this only settles that there are
  // four dimensions.
  check_shape(kcache, {num_blocks, page_block_size, num_heads_k, head_size}, msg::KcacheShape);
  check_shape(vcache_, {num_blocks, page_block_size, num_heads_k, head_size_v}, msg::VcacheShape);
  check_shape(block_table, {batch_size, max_num_blocks_per_seq}, msg::BlockTableShape);

  TORCH_CHECK(seqlens_k.dtype() == torch::kInt32, msg::kText[msg::SeqlensInt32]);
  TORCH_CHECK(on_device(seqlens_k), msg::kText[msg::SeqlensOnDevice]);
  TORCH_CHECK(seqlens_k.is_contiguous(), msg::kText[msg::SeqlensContiguous]);
  check_shape(seqlens_k, {batch_size}, msg::SeqlensShape);

  TORCH_CHECK(tile_scheduler_metadata.dtype() == torch::kInt32, msg::kText[msg::MetadataInt32]);
  TORCH_CHECK(tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize,
              msg::kText[msg::MetadataRowSizeDefault]);
  TORCH_CHECK(on_device(tile_scheduler_metadata), msg::kText[msg::MetadataOnDevice]);
  TORCH_CHECK(tile_scheduler_metadata.is_contiguous(), msg::kText[msg::MetadataContiguous]);

  TORCH_CHECK(num_splits.dtype() == torch::kInt32, msg::kText[msg::NumSplitsInt32]);
  TORCH_CHECK(on_device(num_splits), msg::kText[msg::NumSplitsOnDevice]);
  TORCH_CHECK(num_splits.is_contiguous(), msg::kText[msg::NumSplitsContiguous]);

  static_assert(vexel::HeadDim == 576, "the check below spells the compiled head size");
  TORCH_CHECK(head_size == 576, msg::kText[msg::HeadSize576Default]);
  TORCH_CHECK(q_dtype == torch::kBFloat16 || q_dtype == torch::kHalf,
              msg::kText[msg::UnsupportedDtype]);

  // What the compiled kernels and the launch code require beyond the checks above, so that a
  // caller's mistake raises here instead of ending the process in the launcher.
  TORCH_CHECK(head_size_v == vexel::HeadDimV, format(msg::HeadSizeV512, head_size_v));
  // Values are not a separate cache: the launcher requires k_ptr and v_ptr to be equal, and the
  // value product reads the leading head_size_v channels of the same rows that serve as keys. This
  // is also why only kcache has its alignment checked below.
  TORCH_CHECK(vcache_.data_ptr() == kcache.data_ptr(), msg::kText[msg::VcacheIsKcache]);
  // The decode kernel works on one page per block, so a page has to hold exactly its MlaBlockN
  // tokens.
  TORCH_CHECK(page_block_size == vexel::MlaBlockN, format(msg::PageSize, page_block_size));
  // The partition count is taken from the plan's rows, not computed again, so the decode grid
  // matches the plan it reads. The upper bound keeps the launcher able to find a combine instance
  // for it.
  const int64_t num_partitions_given = tile_scheduler_metadata.size(0);
  TORCH_CHECK(tile_scheduler_metadata.dim() == 2 && num_partitions_given >= 1 &&
                  num_partitions_given <= vexel::MaxPartitions,
              format(msg::MetadataRows, vexel::MaxPartitions, tile_scheduler_metadata.sizes()));
  // Split slots are named by num_splits[b]; an array of another batch names slots outside
  // the accumulators.
  TORCH_CHECK(num_splits.dim() == 1 && num_splits.size(0) == batch_size + 1,
              format(msg::NumSplitsShape, batch_size + 1, num_splits.sizes()));
  check_same_device(kcache, "kcache", q);
  check_same_device(vcache_, "vcache", q);
  check_same_device(seqlens_k, "seqlens_k", q);
  check_same_device(block_table, "block_table", q);
  check_same_device(tile_scheduler_metadata, "tile_scheduler_metadata", q);
  check_same_device(num_splits, "num_splits", q);
  // Runs after the regrouping, so it judges the memory the kernel will read, which may be a fresh
  // copy of the caller's q.
  check_aligned(q, "q");
  check_aligned(kcache, "kcache");
  // The running row maximum of the online softmax is taken over unscaled scores, which only
  // orders the scaled ones when the scale is positive.
  TORCH_CHECK(std::isfinite(softmax_scale) && softmax_scale > 0,
              format(msg::SoftmaxScale, softmax_scale));
  const std::vector<int64_t> out_sizes = {batch_size, num_q_tokens, num_q_heads, head_size_v};
  const std::vector<int64_t> lse_sizes = {batch_size, num_q_heads, num_q_tokens};
  if (out_given) check_output(*out_given, "out", out_sizes, q_dtype.toScalarType(), q);
  if (lse_given) check_output(*lse_given, "softmax_lse", lse_sizes, at::kFloat, q);
  check_device_alive();

  // Must precede the launches and device_check_record(), both of which act on the current device.
  const vexel::platform::DeviceGuard guard(q.get_device());

  // The kernels' layouts, (batch, rows, KV heads, 512) and contiguous (batch, KV heads, rows),
  // are views of the caller's buffers when each KV head has one row per token or one query
  // head per row; otherwise the results are computed aside and copied in.
  const std::vector<int64_t> out_rows = {batch_size, seqlen_q, num_heads, head_size_v};
  const std::vector<int64_t> lse_rows = {batch_size, num_heads, seqlen_q};
  const auto opts = q.options();
  // Splits the heads into (cache head, group), moves the group next to the tokens and tries to
  // merge the two. With one cache head, G = 4 and 512 channels, the token stride 2048 equals 4 *
  // 512 and the view exists; with two cache heads it is 4096 and several tokens need a separate
  // buffer. Gaps between rows are fine, as the kernels are given the output strides.
  const std::optional<at::Tensor> out_direct =
      out_given
          ? view_as(
                out_given
                    ->view({batch_size, num_q_tokens, num_heads_k, head_group_size, head_size_v})
                    .transpose(2, 3),
                out_rows, false)
          : std::nullopt;
  // Contiguity is demanded here because the parameter record carries no strides for the log-sums.
  // With 1 token and G = 4 the rows are consecutive; with 3 tokens and G = 4 the token stride is 1
  // and the group stride 3, so the two cannot merge and the result is computed aside.
  const std::optional<at::Tensor> lse_direct =
      lse_given ? view_as(lse_given->view({batch_size, num_heads_k, head_group_size, num_q_tokens})
                              .transpose(2, 3),
                          lse_rows, true)
                : std::nullopt;
  at::Tensor out = out_direct ? *out_direct : at::empty(out_rows, opts);
  at::Tensor softmax_lse = lse_direct ? *lse_direct : at::empty(lse_rows, opts.dtype(at::kFloat));

  // Without query rows there is nothing to compute, and a launch would have an empty grid.
  if (seqlen_q > 0) {
    // Value-initialized, so fields not set below stay zero or null. That matters for kv_scale_ptr,
    // which the launcher requires to be null unless the cache elements are one byte wide.
    Vexel_fwd_mla_params params{};
    params.batch_size = batch_size;
    params.seqlen_q = seqlen_q;
    params.d_v = static_cast<int>(head_size_v);
    params.num_heads = num_heads;
    // After the regrouping each kernel head has its own cache head, so the ratio is 1 and the
    // sharing is expressed by head_group_size rows per token.
    params.head_ratio = 1;
    params.head_group_size = head_group_size;
    params.is_causal = is_causal;
    params.softmax_scale = static_cast<float>(softmax_scale);
    // Multiplied in double and rounded to float once, instead of multiplying the already rounded
    // softmax_scale.
    params.softmax_scale_log2 = static_cast<float>(softmax_scale * kLog2e);
    params.seqlens_k_ptr = seqlens_k.data_ptr();
    params.q_ptr = q.data_ptr();
    params.k_ptr = kcache.data_ptr();
    params.v_ptr = vcache_.data_ptr();
    params.o_ptr = out.data_ptr();
    params.softmax_lse_ptr = softmax_lse.data_ptr();
    // Strides are in elements, as PyTorch counts them. Counted from the end, -3 is the row, -2 the
    // head; q and the output are indexed by batch first, the cache by page.
    params.q_batch_stride = q.stride(0);
    params.k_batch_stride = kcache.stride(0);
    params.o_batch_stride = out.stride(0);
    params.q_row_stride = q.stride(-3);
    params.k_row_stride = kcache.stride(-3);
    params.o_row_stride = out.stride(-3);
    params.q_head_stride = q.stride(-2);
    params.k_head_stride = kcache.stride(-2);
    params.o_head_stride = out.stride(-2);
    params.block_table_ptr = block_table.data_ptr();
    params.block_table_batch_stride = block_table.stride(0);
    params.page_block_size = page_block_size;
    params.tile_scheduler_metadata_ptr = tile_scheduler_metadata.data_ptr();
    params.num_partitions = static_cast<int>(num_partitions_given);
    params.num_splits_ptr = num_splits.data_ptr();

    // One split slot per sequence and one more per partition: a partition cuts at most one.
    const int num_slots = batch_size + params.num_partitions;
    // Split results are kept in fp32 until the combine kernel merges them. A batch of 4 with 8
    // partitions gets 12 slots. Both accumulators are released at the end of this block while the
    // kernels may still be queued, so the launches have to go on the stream with which the
    // allocator associates this memory.
    at::Tensor softmax_lse_accum =
        at::empty({num_slots, num_heads, seqlen_q}, opts.dtype(at::kFloat));
    at::Tensor out_accum =
        at::empty({num_slots, num_heads, seqlen_q, head_size_v}, opts.dtype(at::kFloat));
    params.softmax_lse_accum_ptr = softmax_lse_accum.data_ptr();
    params.out_accum_ptr = out_accum.data_ptr();
    params.num_blocks = num_blocks;
    params.max_num_blocks_per_seq = max_num_blocks_per_seq;
    params.num_split_slots = num_slots;
    params.device_check_ptr = device_check_record();

    const auto stream = vexel::platform::current_stream(q.get_device());
    // The dtype check above leaves only bfloat16 and half, so the else branch is half.
    if (q_dtype == torch::kBFloat16) {
      run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, vexel::HeadDim>(params, stream);
    } else {
      run_mha_fwd_splitkv_mla<cutlass::half_t, vexel::HeadDim>(params, stream);
    }
  }

  // Undoes the regrouping: rows split back into (token, group), then the group moves behind the
  // cache head. Row 7 of kernel head 1 with G = 4 is token 1, g = 3 and returns to caller head 1 *
  // 4 + 3 = 7. If the kernels wrote through a view of the caller's buffer, that buffer already has
  // this order and is returned as it is.
  out = out_direct ? *out_given
                   : out.view({batch_size, num_q_tokens, head_group_size, num_heads_k, head_size_v})
                         .transpose(2, 3)
                         .reshape(out_sizes);
  // The same inverse for (batch, head, rows), except that tokens come last in the caller's layout,
  // so the group is moved in front of them.
  softmax_lse = lse_direct
                    ? *lse_given
                    : softmax_lse.view({batch_size, num_heads_k, num_q_tokens, head_group_size})
                          .transpose(2, 3)
                          .reshape(lse_sizes);
  // Needed only when the result was computed aside; the returned tensor is then the separate one,
  // and the caller's buffer holds a copy.
  if (out_given && !out_direct) out_given->copy_(out);
  if (lse_given && !lse_direct) lse_given->copy_(softmax_lse);
  return {out, softmax_lse};
}

}  // namespace

namespace {

// Recognizes four 8-bit float formats. Only e4m3fn can be a cache; the others are recognized so
// that they get their own message instead of the general dtype one.
bool is_fp8(const at::ScalarType t) {
  return t == at::kFloat8_e4m3fn || t == at::kFloat8_e5m2 || t == at::kFloat8_e4m3fnuz ||
         t == at::kFloat8_e5m2fnuz;
}

// The cache write's checks, for tensors on `device_type`: the device's for the write, Meta for
// the shape-only implementation, whose sizes may be symbolic and whose tensors start at their
// storage offset.
void check_write_kv_cache(const at::Tensor& kv_cache, const at::Tensor& new_latent,
                          const at::Tensor& slot_mapping, const std::optional<at::Tensor>& kv_scale,
                          const c10::DeviceType device_type) {
  // Dtypes and shapes are settled before strides are looked at, and sizes go through the sym_
  // accessors so that the same checks work on symbolic shapes.
  const std::string device_name = c10::DeviceTypeName(device_type, /*lower_case=*/true);
  for (const auto& [t, name] : {std::pair{&kv_cache, "kv_cache"},
                                {&new_latent, "new_latent"},
                                {&slot_mapping, "slot_mapping"}}) {
    TORCH_CHECK(t->device().type() == device_type,
                format(msg::WriteOnDevice, name, device_name, t->device()));
  }
  const at::ScalarType cache_dtype = kv_cache.scalar_type();
  const bool fp8 = cache_dtype == at::kFloat8_e4m3fn;
  TORCH_CHECK(fp8 || !is_fp8(cache_dtype), msg::kText[msg::Fp8CacheDtype]);
  TORCH_CHECK(fp8 || cache_dtype == at::kBFloat16 || cache_dtype == at::kHalf,
              format(msg::WriteCacheDtype, cache_dtype));
  const at::ScalarType latent_dtype = new_latent.scalar_type();
  TORCH_CHECK(latent_dtype == at::kBFloat16 || latent_dtype == at::kHalf,
              format(msg::WriteLatentDtype, latent_dtype));
  // A scale is required for an 8-bit cache and refused for a 16-bit one. The presence check has to
  // come before the next line, which dereferences the optional.
  if (fp8) {
    TORCH_CHECK(kv_scale.has_value(), msg::kText[msg::Fp8NeedsScale]);
    TORCH_CHECK(kv_scale->scalar_type() == at::kFloat && kv_scale->sym_numel() == 1,
                format(msg::KvScale, kv_scale->scalar_type(), kv_scale->sym_sizes()));
  } else {
    TORCH_CHECK(!kv_scale.has_value(), format(msg::ScaleNeedsFp8, cache_dtype));
    // Without quantization the rows are written in their own element type, so a bfloat16 latent
    // cannot go into a half cache.
    TORCH_CHECK(latent_dtype == cache_dtype,
                format(msg::WriteSameDtype, cache_dtype, latent_dtype));
  }
  // int64 and int32 are the two index types run_write_kv_cache_for dispatches on. The kernel
  // record has no stride for the mapping, hence the unit stride, which is irrelevant for zero or
  // one entry.
  const at::ScalarType slot_dtype = slot_mapping.scalar_type();
  TORCH_CHECK((slot_dtype == at::kLong || slot_dtype == at::kInt) && slot_mapping.dim() == 1 &&
                  (slot_mapping.sym_size(0) <= 1 || slot_mapping.sym_stride(0) == 1),
              format(msg::SlotMapping, slot_dtype, slot_mapping.sym_sizes()));
  TORCH_CHECK(kv_cache.dim() == 4 && kv_cache.sym_size(1) == vexel::MlaBlockN &&
                  kv_cache.sym_size(3) == vexel::HeadDim,
              format(msg::WriteCacheShape, kv_cache.sym_sizes()));
  const c10::SymInt& tokens = slot_mapping.sym_size(0);
  const c10::SymInt& heads = kv_cache.sym_size(2);
  TORCH_CHECK(new_latent.dim() == 3 && new_latent.sym_size(0) == tokens &&
                  new_latent.sym_size(1) == heads && new_latent.sym_size(2) == vexel::HeadDim,
              format(msg::WriteLatentShape, tokens, heads, new_latent.sym_sizes()));
  // A missing scale becomes a null pointer, which the condition below lets pass. The message
  // arguments that dereference it are evaluated only when the check fails, so never for null.
  const at::Tensor* scale = kv_scale.has_value() ? &*kv_scale : nullptr;
  for (const auto& [t, name] : {std::pair{&new_latent, "new_latent"},
                                {&slot_mapping, "slot_mapping"},
                                {scale, "kv_scale"}}) {
    TORCH_CHECK(t == nullptr || t->device() == kv_cache.device(),
                format(msg::WriteSameDevice, name, kv_cache.device(), t->device()));
  }
  for (const auto& [t, name] : {std::pair{&kv_cache, "kv_cache"}, {&new_latent, "new_latent"}}) {
    TORCH_CHECK(t->sym_stride(-1) == 1, msg::kText[msg::LastDimContiguous]);
    // Meta tensors have no memory and hence no address; the storage offset in bytes takes its
    // place. An offset of 8 two-byte elements is 16 bytes and passes, an offset of 4 is 8 bytes
    // and fails.
    if (device_type == c10::DeviceType::Meta) {
      check_aligned(*t, name, t->sym_storage_offset() * static_cast<int64_t>(t->element_size()));
    } else {
      check_aligned(*t, name);
    }
  }
}

// Last step of the type dispatch: the slot index type. The checks admit only int64 and int32, so
// the else branch is int32.
template <class TIn, class TCache>
void run_write_kv_cache_for(const Vexel_write_kv_cache_params& params, const at::Tensor& slots,
                            const int64_t rows, const vexel::platform::Stream stream) {
  if (slots.scalar_type() == at::kLong) {
    run_write_kv_cache<TIn, TCache, int64_t>(params, rows, stream);
  } else {
    run_write_kv_cache<TIn, TCache, int32_t>(params, rows, stream);
  }
}

// Middle step, choosing the cache element type. The calls below name two types explicitly and
// thereby select the four-argument overload above. Together with the latent type chosen in
// write_kv_cache this makes eight kernel instances.
template <class TIn>
void run_write_kv_cache_for(const Vexel_write_kv_cache_params& params, const bool fp8,
                            const at::Tensor& slots, const int64_t rows,
                            const vexel::platform::Stream stream) {
  if (fp8) {
    run_write_kv_cache_for<TIn, cutlass::float_e4m3_t>(params, slots, rows, stream);
  } else {
    run_write_kv_cache_for<TIn, TIn>(params, slots, rows, stream);
  }
}

}  // namespace

// Scatters one latent row per token and head into the cache in place. The checks come first, then
// the early return, then everything that touches the device.
void write_kv_cache(at::Tensor& kv_cache, const at::Tensor& new_latent,
                    const at::Tensor& slot_mapping, const std::optional<at::Tensor>& kv_scale) {
  check_write_kv_cache(kv_cache, new_latent, slot_mapping, kv_scale, kDeviceType);
  const int64_t rows = new_latent.size(0) * new_latent.size(1);
  // An empty batch returns only after the checks, so wrong arguments raise even without tokens,
  // and no launch is made with an empty grid. Otherwise 100 tokens and 2 heads give 200 rows.
  if (rows == 0) return;
  check_device_alive();
  const vexel::platform::DeviceGuard guard(kv_cache.get_device());
  Vexel_write_kv_cache_params params{};
  params.latent_ptr = new_latent.data_ptr();
  params.cache_ptr = kv_cache.data_ptr();
  params.slot_mapping_ptr = slot_mapping.data_ptr();
  // Null for a 16-bit cache, where the checks refuse a scale. The one-element float check makes
  // the typed pointer valid.
  params.kv_scale_ptr = kv_scale.has_value() ? kv_scale->data_ptr<float>() : nullptr;
  params.latent_token_stride = new_latent.stride(0);
  params.latent_head_stride = new_latent.stride(1);
  params.cache_page_stride = kv_cache.stride(0);
  params.cache_slot_stride = kv_cache.stride(1);
  params.cache_head_stride = kv_cache.stride(2);
  // Slots are counted across all pages: 10 pages of 64 tokens give 640.
  params.num_slots = kv_cache.size(0) * kv_cache.size(1);
  params.num_heads = static_cast<int>(new_latent.size(1));
  params.device_check_ptr = device_check_record();
  const auto stream = vexel::platform::current_stream(kv_cache.get_device());
  const bool fp8 = kv_cache.scalar_type() == at::kFloat8_e4m3fn;
  if (new_latent.scalar_type() == at::kBFloat16) {
    run_write_kv_cache_for<cutlass::bfloat16_t>(params, fp8, slot_mapping, rows, stream);
  } else {
    run_write_kv_cache_for<cutlass::half_t>(params, fp8, slot_mapping, rows, stream);
  }
}

void write_kv_cache_meta(at::Tensor& kv_cache, const at::Tensor& new_latent,
                         const at::Tensor& slot_mapping,
                         const std::optional<at::Tensor>& kv_scale) {
  // Runs the same checks as the real write and nothing else: no memory is touched, and kv_cache
  // keeps its shape and dtype.
  check_write_kv_cache(kv_cache, new_latent, slot_mapping, kv_scale, c10::DeviceType::Meta);
}

// Waits for the current device, for the Python package: the error, with its text at `*text`.
extern "C" __attribute__((visibility("default"))) int vexel_mla_synchronize(const char** text) {
  // The wait has to come before the text is built, so that a violation recorded by a kernel still
  // running at the call can appear in it.
  const vexel::platform::Error e = vexel::platform::synchronize();
  // Keeps the text alive after the return. The pointer stays valid until the same thread calls
  // again, so the caller must copy it before then and must not free it.
  thread_local std::string message;
  message = device_error_text(e);
  *text = message.c_str();
  return static_cast<int>(e);
}

// The current device as the operators see it, for the Python package's shape-only
// implementations: compute capability and multiprocessor count.
extern "C" __attribute__((visibility("default"))) void vexel_mla_device_properties(
    int* major, int* minor, int* multiprocessors) {
  // Queried on each call, so the answer follows a change of the current device.
  const vexel::platform::DeviceProperties props = vexel::platform::device_properties();
  *major = props.major;
  *minor = props.minor;
  *multiprocessors = props.multiprocessor_count;
}

// The compiled configuration for the Python package, one "name value" line per constant.
extern "C" __attribute__((visibility("default"))) const char* vexel_mla_configuration() {
  // Built once, on the first call, and kept for the process, so the returned pointer stays valid
  // and must not be freed. The values come from the constants the operators are compiled with,
  // which keeps the Python side from holding its own copies.
  static const std::string table = c10::str(
      "head_size ", vexel::HeadDim, "\nhead_size_v ", vexel::HeadDimV, "\nrows_per_tile ",
      vexel::MlaBlockM, "\npage_size ", vexel::MlaBlockN, "\nwarps ", vexel::MlaNWarps,
      "\nmax_partitions ", vexel::MaxPartitions, "\nmetadata_row_size ", TileSchedulerMetaDataSize,
      "\nmax_batch_size ", MaxBatchSize, "\nfixed_overhead_blocks ", FixedOverheadNumBlocks,
      "\nmax_rows_per_head ", kMaxRowsPerHead, "\n");
  return table.c_str();
}

// The message table for the Python package, one "name<TAB>text" line per message.
extern "C" __attribute__((visibility("default"))) const char* vexel_mla_message_table() {
  static const std::string table = [] {
    std::string t;
// Expanded once per entry of VEXEL_MESSAGES, with the entry's identifier as the name. A message
// text must not contain a line break, because the reader takes each line as one entry.
#define VEXEL_MESSAGE_LINE(name, text) t += std::string(#name) + '\t' + (text) + '\n';
    VEXEL_MESSAGES(VEXEL_MESSAGE_LINE)
#undef VEXEL_MESSAGE_LINE
    return t;
  }();
  return table.c_str();
}
