// The operators' argument errors, one table, formatted by the C++ checks that the kernels and
// the shape-only (Meta) implementations share, so that a traced call fails with the text an
// eager call gives. "{}" marks where an argument goes; a text about the cache or the lengths
// takes the argument's name first, so that the hub-style operators' texts name kcache and
// seqlens_k and the public API's kv_cache and cache_seqlens.
#pragma once

#include <c10/util/StringUtil.h>

#include <cstring>
#include <string>

// `cond` has to be a string literal, not an expression: nothing is evaluated here, the compiler
// joins the adjacent literals into one. VEXEL_TORCH_DEFAULT("is_sm90") becomes "Expected is_sm90
// to be true, but got false.  (Could this error message be improved? ...", the wording TORCH_CHECK
// produces when it is given no message, so the two spaces after "false." belong to the text. A
// "{}" inside `cond` survives the joining and is filled later like a hole in a plain row, which is
// how "{}.is_contiguous()" receives its tensor's name.
#define VEXEL_TORCH_DEFAULT(cond)                                            \
  "Expected " cond                                                           \
  " to be true, but got false.  (Could this error message be improved?  If " \
  "so, please report an enhancement request to PyTorch.)"

// Each row is X(name, text), and the list is expanded once for the ids and once for the texts, so
// a new row needs no second edit and the two cannot drift apart. The holes of a row are its
// contract with the callers: reordering or adding a "{}" means changing the arguments of each call
// that uses the id. Sizes written out in a text are not derived from the constants: the 656 in
// SparseCache equals kRecordBytes (512 + 16 + 128) and has to be edited by hand if the record
// changes. A // comment between rows would swallow the rows after it, because the backslashes join
// the lines first.
#define VEXEL_MESSAGES(X)                                                                          \
  X(SeqlensOnDevice, "{} must be on CUDA")                                                         \
  X(SeqlensContiguousDefault, VEXEL_TORCH_DEFAULT("{}.is_contiguous()"))                           \
  X(SeqlensInt32Default, VEXEL_TORCH_DEFAULT("{}.dtype() == torch::kInt32"))                       \
  X(HeadsKAtLeastOne, "num_heads_k must be at least 1, got {}")                                    \
  X(HeadsPerHeadKRange, "num_heads_per_head_k must be between 1 and {}, got {}")                   \
  X(SeqlensOneDimension, "{} must have shape (batch_size), got {}")                                \
  X(SeqlensNotEmpty, "{} must hold at least one sequence")                                         \
  X(SeqlensAtMost, "get_mla_metadata takes at most {} sequences, got {}")                          \
  X(NoPartitionLeft,                                                                               \
    "get_mla_metadata: {} KV heads with {} query row tiles each need more than the device's {} "   \
    "multiprocessors")                                                                             \
  X(NoPartitionLeftOneHead,                                                                        \
    "get_mla_metadata: 1 KV head with {} query row tiles needs more than the device's {} "         \
    "multiprocessors")                                                                             \
  X(IsSm90, VEXEL_TORCH_DEFAULT("is_sm90"))                                                        \
  X(SameDtype, "query and key must have the same dtype")                                           \
  X(QOnDevice, "q must be on CUDA")                                                                \
  X(KcacheOnDevice, "{} must be on CUDA")                                                          \
  X(VcacheOnDevice, "vcache must be on CUDA")                                                      \
  X(LastDimContiguous, "Input tensor must have contiguous last dimension")                         \
  X(BlockTableOnDevice, "block_table must be on CUDA")                                             \
  X(BlockTableInt32, "block_table must have dtype torch.int32")                                    \
  X(BlockTableLastDim, "block_table must have contiguous last dimension")                          \
  X(QShape, "q must have shape (batch_size, seqlen_q, num_heads, head_size)")                      \
  X(HeadSizeMultiple, "head_size should be a multiple of 8")                                       \
  X(HeadSizeVMultiple, "head_size_v should be a multiple of 32")                                   \
  X(BatchPositive, "batch size must be postive")                                                   \
  X(KcacheHeads, "{} must have at least one head, got {}")                                         \
  X(KcacheHeadsAtMost, "{} may have at most {} heads, got {}")                                     \
  X(HeadsDivide, "Number of heads in key/value must divide number of heads in query")              \
  X(KcacheShape, "{} must have shape (num_blocks, page_block_size, num_heads_k, head_size_k)")     \
  X(VcacheShape, "vcache must have shape (num_blocks, page_block_size, num_heads_k, head_size_v)") \
  X(BlockTableShape, "block_table must have shape (batch_size, max_num_blocks_per_seq)")           \
  X(SeqlensInt32, "{} must have dtype int32")                                                      \
  X(SeqlensContiguous, "{} must be contiguous")                                                    \
  X(SeqlensShape, "{} must have shape (batch_size)")                                               \
  X(MetadataInt32, "tile_scheduler_metadata must have dtype int32")                                \
  X(MetadataRowSizeDefault,                                                                        \
    VEXEL_TORCH_DEFAULT("tile_scheduler_metadata.size(1) == TileSchedulerMetaDataSize"))           \
  X(MetadataOnDevice, "tile_scheduler_metadata must be on CUDA")                                   \
  X(MetadataContiguous, "tile_scheduler_metadata must be contiguous")                              \
  X(NumSplitsInt32, "num_splits must have dtype int32")                                            \
  X(NumSplitsOnDevice, "num_splits must be on CUDA")                                               \
  X(NumSplitsContiguous, "num_splits must be contiguous")                                          \
  X(HeadSize576Default, VEXEL_TORCH_DEFAULT("head_size == 576"))                                   \
  X(UnsupportedDtype, "Unsupported tensor dtype for query")                                        \
  X(HeadSizeV512, "head_size_v must be 512 (the values are kcache's first 512 channels), got {}")  \
  X(VcacheIsKcache,                                                                                \
    "vcache must be kcache's first 512 channels: a view of kcache that starts at its address")     \
  X(PageSize, "{} pages must hold 64 tokens, got {}")                                              \
  X(MetadataRows,                                                                                  \
    "tile_scheduler_metadata must have shape (num_partitions, 8) with 1 to {} partitions, got {}") \
  X(NumSplitsShape, "num_splits must have shape (batch_size + 1) = ({}), got {}")                  \
  X(SameDevice, "{} must be on q's device ({}), got {}")                                           \
  X(Aligned, "{} must start at a 16-byte boundary with strides that are multiples of 8 elements")  \
  X(CombineGrid,                                                                                   \
    "batch_size {} x num_heads_k {} x query rows {} is more than the {} combine blocks one "       \
    "launch holds")                                                                                \
  X(SoftmaxScale, "softmax_scale must be a positive finite number, got {}")                        \
  X(SoftmaxScaleFloat,                                                                             \
    "softmax_scale must lie between {} and {}, where the kernels' float32 arithmetic is sound, "   \
    "got {}")                                                                                      \
  X(OutputTensor,                                                                                  \
    "{} must be a tensor of shape {}, dtype {}, on {}, with a contiguous last dimension; got "     \
    "shape {}, dtype {}, on {}, {}")                                                               \
  X(WriteCacheDtype, "kv_cache must be bfloat16, float16 or float8_e4m3fn, got {}")                \
  X(WriteLatentDtype, "new_latent must be bfloat16 or float16, got {}")                            \
  X(WriteSameDtype, "new_latent must have the dtype of the 16-bit kv_cache ({}), got {}")          \
  X(WriteOnDevice, "{} must be on {}, got {}")                                                     \
  X(WriteSameDevice, "{} must be on kv_cache's device ({}), got {}")                               \
  X(WriteCacheShape, "kv_cache must have shape (pages, 64, KV heads, 576), got {}")                \
  X(WriteLatentShape,                                                                              \
    "new_latent must have shape (tokens, KV heads, 576) = ({}, {}, 576) after slot_mapping and "   \
    "kv_cache, got {}")                                                                            \
  X(WriteRecordShape,                                                                              \
    "kv_cache of FP8 records (uint8) must have shape (pages, {}, KV heads, {}), got shape {}")     \
  X(WriteRecordScale,                                                                              \
    "kv_scale goes with a float8_e4m3fn kv_cache; a kv_cache of FP8 records (uint8) holds its "    \
    "own scales")                                                                                  \
  X(WriteRecordAligned,                                                                            \
    "kv_cache of FP8 records (uint8) must start at a 16-byte boundary with strides that are "      \
    "multiples of 16 bytes, got strides {}")                                                       \
  X(WriteRopeDtype, "rope must have the dtype of new_latent ({}), got {}")                         \
  X(WriteLatentPartShape,                                                                          \
    "new_latent with rope must have shape (tokens, KV heads, 512) = ({}, {}, 512), or (tokens, "   \
    "512) for one KV head, after slot_mapping and kv_cache, got {}")                               \
  X(WriteRopeShape,                                                                                \
    "rope must have shape (tokens, KV heads, 64) = ({}, {}, 64), or (tokens, 64) for one KV "      \
    "head, after slot_mapping and kv_cache, got {}")                                               \
  X(SlotMapping,                                                                                   \
    "slot_mapping must be a contiguous int64 or int32 tensor of shape (tokens,), got {} {}")       \
  X(DeviceError, "CUDA error: {}")                                                                 \
  X(LibraryFile, "cannot name the file this build was loaded from")                                \
  X(DeviceFailed, "an earlier kernel failed and the device runs nothing more: CUDA error: {}")     \
  X(UnsupportedGpu,                                                                                \
    "vexel-mla runs on GPUs of compute capability 9.0 (sm_90a), and this build on the emulated "   \
    "device with CPU tensors; got a tensor on {}")                                                 \
  X(DeviceCheckRecord, "cannot allocate the record of the device checks: CUDA error: {}")          \
  X(Fp8CacheDtype, "only float8_e4m3fn caches are supported")                                      \
  X(KvScale, "kv_scale must be a float32 tensor of one element, got {} of shape {}")               \
  X(Fp8NeedsScale, "a float8_e4m3fn kv_cache needs kv_scale, the float32 scale of its values")     \
  X(ScaleNeedsFp8, "kv_scale goes with a float8_e4m3fn kv_cache, got a {} one")                    \
  X(MetadataTogether, "tile_scheduler_metadata and num_splits are passed together or not at all")  \
  X(SparseQShape, "q must have shape (batch, q_tokens, heads, 576) with 1 to {} heads, got {}")    \
  X(SparseCache,                                                                                   \
    "kv_cache must be a cache of q's dtype ({}) of shape (pages, 64, 1, 576), or an FP8 record "   \
    "cache, uint8 or float8_e4m3fn of shape (pages, 64, 1, 656); got {} of shape {}")              \
  X(SparseRecordQuery,                                                                             \
    "an FP8 record cache holds bf16 rotary channels and is read with a bfloat16 q, got {}")        \
  X(SparseIndices,                                                                                 \
    "indices must be an int32 tensor of shape (batch, q_tokens, topk) = ({}, {}, topk) with 1 <= " \
    "topk <= {} and a contiguous last dimension, got {} of shape {}")                              \
  X(SparseQueryTokens,                                                                             \
    "a sparse decode takes 1 to {} query tokens (batch x q_tokens), got {} x {}")                  \
  X(SparseNumSplitsShape, "num_splits must have shape (batch x q_tokens + 1) = ({}), got {}")      \
  X(BufferOverlap,                                                                                 \
    "{} shares memory with {}: a buffer the call writes may overlap no input and no other buffer") \
  X(WriteCacheOverlap,                                                                             \
    "unsupported operation: more than one element of the written-to tensor refers to a single "    \
    "memory location. Please clone() the tensor before performing the operation.")                 \
  X(WorkspaceTensor,                                                                               \
    "workspace must be a contiguous uint8 or float32 tensor on q's device ({}) that starts at a "  \
    "16-byte boundary and holds at least {} bytes (decode_workspace_size); got {} of {} bytes on " \
    "{}, {}")                                                                                      \
  X(PublicInt32, "{} must have dtype int32, got {}")                                               \
  X(PublicQDtype, "q must be bfloat16 or float16, got {}")                                         \
  X(PublicCacheDtype,                                                                              \
    "kv_cache must have q's dtype ({}), or be float8_e4m3fn with kv_scale, got {}")                \
  X(PublicLastDim, "{} must have a contiguous last dimension")                                     \
  X(PublicHeadsDivide, "q's {} heads must be a multiple of kv_cache's {} heads")                   \
  X(WorkspaceSizes,                                                                                \
    "decode_workspace_size takes sizes of at least 0, got {} sequences, {} cache heads, {} rows, " \
    "{} partitions")

namespace vexel::messages {

// Values count up from 0 in row order, SeqlensOnDevice being 0 and HeadsKAtLeastOne 3, and each
// value is the position of its text in kText. Inserting a row shifts all later values, so use the
// names and do not store the numbers. The enum is unscoped on purpose of use: an Id converts to an
// array index without a cast, and its names land directly in vexel::messages. They must therefore
// be unique there, and inside this namespace a plain DeviceCheckRecord means the message, not the
// struct vexel::DeviceCheckRecord.
enum Id : int {
// Keeps the name and drops the text. The comma it leaves after the last name is allowed in an
// enumerator list, so the last row needs no special case. The helper is undefined straight after
// use, which keeps it from leaking into the units that include this header.
#define VEXEL_MESSAGE_ID(name, text) name,
  // Passing the helper's name makes the preprocessor replace every X in the list by it and then
  // scan the result again, so the first row turns into "SeqlensOnDevice," and the second into
  // "SeqlensContiguousDefault,".
  VEXEL_MESSAGES(VEXEL_MESSAGE_ID)
#undef VEXEL_MESSAGE_ID
};

// The array takes its length from the rows, and row i supplies element i, which is what lets an Id
// serve as the index. A text split over several literals still makes one element, since the helper
// puts its comma only after the whole text; a VEXEL_TORCH_DEFAULT row is likewise expanded to one
// joined literal. The elements point to string literals, so they stay valid for the whole run and
// need no release, and `inline` lets several units include the table without a duplicate
// definition.
inline constexpr const char* kText[] = {
#define VEXEL_MESSAGE_TEXT(name, text) text,
    VEXEL_MESSAGES(VEXEL_MESSAGE_TEXT)
#undef VEXEL_MESSAGE_TEXT
};

namespace detail {
// Ends the recursion: with no argument left, the remaining text is copied as it stands. It also
// serves rows without holes, such as QOnDevice. If a caller passes fewer arguments than the row
// has holes, the leftover "{}" shows up in the message. It must stay declared before the template
// below, whose last step calls it with a lone const char*; argument-dependent lookup finds nothing
// for such a pointer, so a later declaration would not be seen.
inline std::string fill(const char* text) { return text; }

// Fills one hole per level and hands the text behind it to the next level with the remaining
// arguments. For HeadsPerHeadKRange with 128 and 200, the first level yields "num_heads_per_head_k
// must be between 1 and 128", the second ", got 200", and the plain overload adds the empty rest.
// Only the text behind the hole is searched again, so an argument that itself contains "{}" is
// inserted unchanged and takes no later argument.
template <typename A, typename... Rest>
std::string fill(const char* text, const A& arg, const Rest&... rest) {
  // Finds the leftmost hole, which is what ties arguments to holes by position. Only the exact two
  // characters match, so a numbered or formatted hole such as "{0}" would not count as one. The
  // row must still have a hole for this argument: a call may pass at most as many arguments as its
  // row has "{}".
  const char* hole = std::strstr(text, "{}");
  // The two pointers select the string constructor that copies the range from `text` up to, but
  // not including, `hole`; the range is empty when the row opens with "{}", as in "{} must be on
  // CUDA". c10::str writes the argument through its stream operator, so numbers, strings, shapes
  // and dtypes all go through this one template. The + 2 steps over the braces.
  return std::string(text, hole) + c10::str(arg) + fill(hole + 2, rest...);
}
}  // namespace detail

// The text of `id` with its "{}" replaced by `args`, in order.
template <typename... Args>
std::string format(Id id, const Args&... args) {
  // The argument list has to follow the row's holes in number and order. For example, SameDevice
  // with "block_table", "cuda:0" and "cuda:1" gives "block_table must be on q's device (cuda:0),
  // got cuda:1"; swapping the last two would still compile and would report the devices the wrong
  // way round.
  return detail::fill(kText[id], args...);
}

}  // namespace vexel::messages
