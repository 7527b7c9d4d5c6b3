// Device checks of the decode kernel: the caller data that only the device reads, checked where
// the kernel reads it and before it can address memory. A violation is recorded
// (device_check_record.h); the combine kernel reports it.
#pragma once

#include <vector_types.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <cutlass/cutlass.h>

#include "platform/build.h"
#include "platform/device.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/decode.h"
#include "vexel_mla/device_check_record.h"
#include "vexel_mla/metadata.h"
#include "vexel_mla/params.h"
#include "vexel_mla/pieces.h"

namespace vexel {

namespace check_detail {

// A failed check, as the record names it: its line in this file, its text, the unit ("sequence"
// or "partition") and the unit's index, the block table's column (-1 if none), and the
// offending value.
struct Violation {
  int line;
  const char* check;
  const char* unit;
  int index;
  int column;
  long long value;
};

// The violation of a check on `line`; the record holds the texts.
template <std::size_t kCheckChars, std::size_t kUnitChars>
VEXEL_DEVICE Violation make_violation(int line, const char (&check)[kCheckChars],
                                      const char (&unit)[kUnitChars], int index, int column,
                                      long long value) {
  static_assert(kCheckChars <= sizeof(DeviceCheckRecord::check) &&
                kUnitChars <= sizeof(DeviceCheckRecord::unit));
  return {line, check, unit, index, column, value};
}

// A loop and not a store per character: the record is cold code.
template <int N>
VEXEL_DEVICE void copy_text(char (&to)[N], const char* from) {
  int i = 0;
  CUTLASS_PRAGMA_NO_UNROLL
  for (; i < N - 1 && from[i] != '\0'; ++i) to[i] = from[i];
  to[i] = '\0';
}

// Fills the record at `device_check_ptr` unless an earlier violation has claimed it, for a
// check in `file`. The compare-and-swap is the one atomic of the kernels: the blocks that find
// violations never meet, and it picks the single writer among them.
VEXEL_DEVICE void record_check(void* device_check_ptr, const char* file, const Violation& v) {
  auto* record = static_cast<DeviceCheckRecord*>(device_check_ptr);
  if (platform::atomic_compare_exchange(&record->claimed, 0, 1) != 0) return;
  record->line = v.line;
  record->index = v.index;
  record->column = v.column;
  record->value = v.value;
  copy_text(record->file, file);
  copy_text(record->check, v.check);
  copy_text(record->unit, v.unit);
}

// Prints the violation `record` holds, as a device check prints one, unless it is printed
// already: kernels of several calling threads may find the same record before the device is
// lost, and the first of them prints it.
VEXEL_DEVICE void print_recorded_check_once(void* device_check_ptr) {
  auto* record = static_cast<DeviceCheckRecord*>(device_check_ptr);
  if (platform::atomic_compare_exchange(&record->reported, 0, 1) != 0) return;
  // One call for both forms: without a column, the format takes the value where the column
  // would be and leaves the last argument unread.
  const bool has_column = record->column >= 0;
  platform::device_printf(has_column ? VEXEL_DEVICE_CHECK_COLUMN_FORMAT : VEXEL_DEVICE_CHECK_FORMAT,
                          record->file, record->line, record->check, record->unit, record->index,
                          has_column ? static_cast<long long>(record->column) : record->value,
                          record->value);
}

// A kernel that reports its own violation: recorded at `device_check_ptr` (when the launch has a
// record), so that the host's error names it, and printed once; without a record, printed.
VEXEL_DEVICE void record_and_print_check(void* device_check_ptr, const char* file,
                                         const Violation& v) {
  if (device_check_ptr == nullptr) {
    platform::device_printf(VEXEL_DEVICE_CHECK_FORMAT, file, v.line, v.check, v.unit, v.index,
                            v.value);
    return;
  }
  record_check(device_check_ptr, file, v);
  print_recorded_check_once(device_check_ptr);
}

// A check of this file.
VEXEL_DEVICE void record_check(const FwdMlaParams& params, const Violation& v) {
  record_check(params.device_check_ptr, VEXEL_SOURCE_PATH, v);
}

// The bits of `x`, for a report whose values are integers.
VEXEL_DEVICE std::uint32_t float_bits(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// Lowest lane of the warp for which `ok` is false; the warp's width if none.
VEXEL_DEVICE int first_failing_lane(bool ok) {
  using namespace vexel::platform;
  int lane = ok ? kWarpSize : static_cast<int>(thread_idx().x) % kWarpSize;
  for (int offset = kWarpSize / 2; offset >= 1; offset /= 2) {
    lane = std::min(lane, shfl_xor(kFullWarpMask, lane, offset));
  }
  return lane;
}

}  // namespace check_detail

// The violation of the check on this line; of the one at a block table column.
#define VEXEL_DEVICE_VIOLATION(text, unit_text, index, value) \
  VEXEL_DEVICE_VIOLATION_AT(text, unit_text, index, -1, value)
#define VEXEL_DEVICE_VIOLATION_AT(text, unit_text, index, column, value)                    \
  ::vexel::check_detail::make_violation(__LINE__, text, unit_text, static_cast<int>(index), \
                                        static_cast<int>(column), static_cast<long long>(value))

// In a check function that returns false on a violation: if `cond` fails, the function sets
// `violation` and returns.
#define VEXEL_DEVICE_REQUIRE(cond, violation, text, unit_text, index, value) \
  do {                                                                       \
    if (!(cond)) {                                                           \
      violation = VEXEL_DEVICE_VIOLATION(text, unit_text, index, value);     \
      return false;                                                          \
    }                                                                        \
  } while (0)

namespace check_detail {

// The checks of partition_passes_checks; on a violation, `recorder` tells whether this thread
// records it.
template <int kBlockN, bool kScaledCodes>
VEXEL_DEVICE bool partition_is_valid(const FwdMlaParams& params, int partition, int4 range,
                                     int begin_n_split_idx, Violation& violation, bool& recorder) {
  using namespace vexel::platform;
  using namespace vexel::decode_detail;
  const int tidx = static_cast<int>(thread_idx().x);
  recorder = tidx == 0;
  // An FP8 cache's scale, a device value: its product with the softmax scale is the scale of the
  // scores, which must be where float32 is sound. The value is the scale's float32 bits.
  if constexpr (kScaledCodes) {
    const float kv_scale = *static_cast<const float*>(params.kv_scale_ptr);
    const float score_scale = params.softmax_scale * kv_scale;
    VEXEL_DEVICE_REQUIRE(
        kv_scale > 0.0f && score_scale >= FLT_MIN && score_scale <= kMaxFp8ScoreScale, violation,
        "kv_scale x softmax_scale unsound (value: the scale's bits)", "partition", partition,
        float_bits(kv_scale));
  }
  const int begin_idx = range.x, begin_seqlen = range.y, end_idx = range.z, end_seqlen = range.w;
  const int* metadata = static_cast<const int*>(params.tile_scheduler_metadata_ptr) +
                        partition * kTileSchedulerMetaDataSize;

  VEXEL_DEVICE_REQUIRE(begin_idx >= 0 && begin_idx <= params.batch_size, violation,
                       "metadata row begins outside the batch", "partition", partition, begin_idx);
  // A row that begins at the batch's end is an empty partition.
  const bool is_empty = begin_idx == params.batch_size;
  if (!is_empty) {
    VEXEL_DEVICE_REQUIRE(end_idx >= begin_idx && end_idx < params.batch_size, violation,
                         "metadata row ends before its begin or outside the batch", "partition",
                         partition, end_idx);
    VEXEL_DEVICE_REQUIRE(begin_seqlen >= 0, violation, "metadata row begins at a negative token",
                         "partition", partition, begin_seqlen);
    // A row that ends before its begin in one sequence would hand the next row blocks that it
    // has already covered.
    VEXEL_DEVICE_REQUIRE(end_idx > begin_idx || end_seqlen >= begin_seqlen, violation,
                         "metadata row ends before its begin token", "partition", partition,
                         end_seqlen);
  }
  // Each row starts where the previous one hands over and the last one ends the batch, so the
  // pieces cover every sequence's current blocks once, with split ordinals counting from 0.
  const RowStart expected =
      partition == 0 ? RowStart{0, 0, 0}
                     : row_handover<kBlockN>(params, metadata - kTileSchedulerMetaDataSize);
  // The value is the first field that breaks the continuation.
  const bool same_sequence = begin_idx == expected.idx;
  const bool same_block = is_empty || begin_seqlen / kBlockN == expected.block;
  const bool same_split = is_empty || begin_n_split_idx == expected.n_split_idx;
  VEXEL_DEVICE_REQUIRE(same_sequence && same_block && same_split, violation,
                       "metadata row does not continue the previous one", "partition", partition,
                       !same_sequence ? begin_idx
                       : !same_block  ? begin_seqlen
                                      : begin_n_split_idx);
  if (partition == params.num_partitions - 1) {
    VEXEL_DEVICE_REQUIRE(row_handover<kBlockN>(params, metadata).idx == params.batch_size,
                         violation, "metadata does not cover the batch's lengths", "partition",
                         partition, end_idx);
  }
  if (is_empty) return true;

  const int* num_splits = static_cast<const int*>(params.num_splits_ptr);
  for (int first = begin_idx; first <= end_idx; first += kWarpSize) {
    // Lanes past the row's end take its last sequence again.
    const int b = std::min(first + tidx % kWarpSize, end_idx);
    const Piece piece = piece_of<kBlockN>(params, range, begin_n_split_idx, b);
    const int seq_blocks = blocks_of<kBlockN>(piece.seqlen_k);
    const int split_begin = num_splits[b];
    const int split_end = num_splits[b + 1];
    const bool length_ok = piece.seqlen_k >= 0 && seq_blocks <= params.max_num_blocks_per_seq;
    const bool slot_ok = 0 <= split_begin && split_end <= params.num_split_slots &&
                         0 <= piece.split_ordinal &&
                         std::int64_t{split_begin} + piece.split_ordinal < split_end;
    // The last piece takes the last slot; asked once the slots are known to be inside.
    const bool splits_ok = !slot_ok || (piece.block_end == seq_blocks) ==
                                           (piece.split_ordinal == split_end - split_begin - 1);
    const int failing = first_failing_lane(length_ok && slot_ok && splits_ok);
    if (failing == kWarpSize) continue;
    // The first failing sequence, by its first failing check; another lane's sequence failed
    // if this one passes them all.
    recorder = tidx == failing;
    VEXEL_DEVICE_REQUIRE(length_ok, violation, "length outside the page table", "sequence", b,
                         piece.seqlen_k);
    VEXEL_DEVICE_REQUIRE(slot_ok, violation, "split slot outside num_splits or the accumulators",
                         "sequence", b, split_begin + piece.split_ordinal);
    VEXEL_DEVICE_REQUIRE(splits_ok, violation, "num_splits does not match the metadata", "sequence",
                         b, split_end - split_begin);
    return false;
  }
  return true;
}

}  // namespace check_detail

// Decode kernel, at block start: the scale of an FP8 cache of one scale (kScaledCodes), the
// partition's metadata row (`range`, `begin_n_split_idx`) against the batch and the rows next to
// it, and the lengths and split slots of its sequences against the page table, num_splits and the
// accumulators. Every warp reads the same values and
// comes to the same answer (it takes the sequences a warp's width at a time), so a failing block
// leaves as one, before it touches shared memory. False on a violation, which one thread of the
// block records.
template <int kBlockN, bool kScaledCodes>
VEXEL_DEVICE bool partition_passes_checks(const FwdMlaParams& params, int partition, int4 range,
                                          int begin_n_split_idx) {
  check_detail::Violation violation{};
  bool recorder = false;
  if (check_detail::partition_is_valid<kBlockN, kScaledCodes>(
          params, partition, range, begin_n_split_idx, violation, recorder)) {
    return true;
  }
  if (recorder) check_detail::record_check(params, violation);
  return false;
}

// Decode kernel's loader: the page index of block j of sequence b, where it reads it. An index
// outside the cache is recorded by the thread for which `recorder` holds, and sets `outside`;
// page 0 stands in for it, and the loader's copies from then on are zero-fills that read
// nothing. The block runs on to its end, since the other warpgroup waits for it at every block,
// without the index ever addressing memory.
VEXEL_DEVICE int checked_page(const FwdMlaParams& params, const int* block_table, int b, int j,
                              bool recorder, bool& outside) {
  const int page = block_table[j];
  if (static_cast<unsigned>(page) < static_cast<unsigned>(params.num_blocks)) return page;
  if (recorder) {
    check_detail::record_check(
        params, VEXEL_DEVICE_VIOLATION_AT("page index outside the cache", "sequence", b, j, page));
  }
  outside = true;
  return 0;
}

// Sparse decode's loader: `slot`, the entry at `column` of sequence b's list, as read by a lane of
// a warp that reads a list's entries a lane each; -1 for no entry. A slot outside the cache (or
// below -1) is recorded, the lowest lane's when `warp_records` holds for the warp, and is never
// read: the lane gets -1, so the row is masked and loads nothing.
VEXEL_DEVICE int checked_slot(const FwdMlaParams& params, int slot, int b, int column,
                              bool warp_records) {
  using namespace vexel::platform;
  const bool outside = slot < -1 || slot >= params.num_slots;
  const std::uint32_t bad = ballot(kFullWarpMask, outside);
  const std::uint32_t lane_bit = 1u << thread_idx().x % kWarpSize;
  if (warp_records && (bad & (0u - bad)) == lane_bit) {
    check_detail::record_check(params, VEXEL_DEVICE_VIOLATION_AT("slot outside the cache",
                                                                 "query token", b, column, slot));
  }
  return outside ? -1 : slot;
}

// Combine kernel: a violation that the decode kernel recorded is printed, once, and the launch
// traps.
VEXEL_DEVICE void report_recorded_check(const FwdMlaParams& params) {
  const auto* record = static_cast<const DeviceCheckRecord*>(params.device_check_ptr);
  if (record->claimed == 0) return;
  check_detail::print_recorded_check_once(params.device_check_ptr);
  platform::trap();
}

}  // namespace vexel
