// The split combine kernel launched directly: merges against a float64 reference, the
// block-to-row mapping with strided outputs, the bit-level agreement of the two element
// types, and the split-count assertion.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/launch.h"
#include "platform/runtime.h"
#include "vexel_mla/decode_launch.h"

namespace {

using vexel::platform::Dim3;
using CombineKernel = void (*)(vexel::FwdMlaParams);
using Bf16 = cutlass::bfloat16_t;
using Fp16 = cutlass::half_t;

constexpr int kHeadDimV = 512;
constexpr int kThreads = 128;  // the launch contract, independent of the kernel's traits
// Each value here needs a matching case in combine_kernel, whose switch turns it into a template
// argument. The death test walks this list.
constexpr int kInstanceMaxSplits[] = {32, 64, 96, 128, 160};
constexpr float kInf = std::numeric_limits<float>::infinity();
// Compared as raw 16 bits, so the check for an untouched element involves no conversion from
// either element type.
constexpr uint16_t kOutSentinel = 0x5a5a;
// make_problem draws finite split values between -20 and 20, so a merge of 160 of them is at most
// 20 + ln 160, about 25.1, and at least -20. A merged value therefore cannot be mistaken for the
// sentinel.
constexpr float kLseSentinel = -777.0f;

// The split capacity is a template argument, so a runtime value has to pick among instances
// compiled in advance. An unlisted value records a non-fatal test failure and yields a null
// pointer.
template <class T>
CombineKernel combine_kernel(int max_splits) {
  switch (max_splits) {
    case 32: return &vexel::vexel_fwd_splitkv_mla_combine_kernel<T, float, int64_t, kHeadDimV, 32>;
    case 64: return &vexel::vexel_fwd_splitkv_mla_combine_kernel<T, float, int64_t, kHeadDimV, 64>;
    case 96: return &vexel::vexel_fwd_splitkv_mla_combine_kernel<T, float, int64_t, kHeadDimV, 96>;
    case 128:
      return &vexel::vexel_fwd_splitkv_mla_combine_kernel<T, float, int64_t, kHeadDimV, 128>;
    case 160:
      return &vexel::vexel_fwd_splitkv_mla_combine_kernel<T, float, int64_t, kHeadDimV, 160>;
  }
  ADD_FAILURE() << "no combine instance for kMaxSplits " << max_splits;
  return nullptr;
}

enum class LseFill { finite, all_empty, some_empty };
// The pattern of empty splits (lse -inf) where only some are.
bool is_empty_split(size_t i) { return i % 3 == 1; }

// What the decode kernel leaves behind: split accumulators for a batch, plus the output
// buffers pre-filled with sentinels so that untouched elements are visible.
struct Problem {
  int num_heads = 1;
  int seqlen_q = 1;
  // Splits {2, 3, 1} become {0, 2, 5, 6}: sequence b owns slots num_splits[b] up to but not
  // including num_splits[b + 1], and equal neighbours mean a sequence with no splits.
  std::vector<int> num_splits;  // prefix array
  std::vector<float> lse_accum, out_accum;
  // Strides count 16-bit elements, not bytes, because out_offset uses them directly as an index
  // into out.
  int64_t o_batch_stride = 0, o_head_stride = 0, o_row_stride = 0;
  // Raw bit patterns, so one buffer type serves both bfloat16 and float16; out_value decodes them
  // for the type under test.
  std::vector<uint16_t> out;
  std::vector<float> lse;
  vexel::DeviceCheckRecord check_record{};

  int batch_size() const { return static_cast<int>(num_splits.size()) - 1; }
  int head_rows() const { return num_heads * seqlen_q; }
  int splits_of(int b) const { return num_splits[b + 1] - num_splits[b]; }
  int64_t out_offset(int b, int h, int r) const {
    return b * o_batch_stride + h * o_head_stride + r * o_row_stride;
  }
  // Accumulators are ordered by slot and then head row, where head_row = h * seqlen_q + r. With
  // six head rows, slot 2, row 1 is index 13. Widening the slot first makes the multiplication
  // 64-bit.
  int64_t lse_accum_index(int slot, int head_row) const {
    return int64_t{slot} * head_rows() + head_row;
  }
  // Each lse entry has one row of 512 floats, in the same order.
  int64_t out_accum_index(int slot, int head_row) const {
    return lse_accum_index(slot, head_row) * kHeadDimV;
  }
};

// Random split results, and out in the dense regrouped layout (batch, seqlen_q, num_heads,
// 512); a test may set other strides and reallocate out.
Problem make_problem(const std::vector<int>& splits, int num_heads, int seqlen_q, LseFill fill,
                     unsigned seed) {
  Problem p;
  p.num_heads = num_heads;
  p.seqlen_q = seqlen_q;
  p.num_splits = {0};
  for (int n : splits) p.num_splits.push_back(p.num_splits.back() + n);
  const int slots = p.num_splits.back();
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> lse_dist(-20.0f, 20.0f), out_dist(-1.0f, 1.0f);
  p.lse_accum.resize(static_cast<size_t>(slots) * p.head_rows());
  for (size_t i = 0; i < p.lse_accum.size(); ++i) {
    // The index runs over slots and head rows together, so with four head rows the empty slots
    // shift from row to row: some_empty empties slots 1 and 4 for row 0 but slots 0, 3 and 6 for
    // row 1.
    const bool empty =
        fill == LseFill::all_empty || (fill == LseFill::some_empty && is_empty_split(i));
    p.lse_accum[i] = empty ? -kInf : lse_dist(rng);
  }
  p.out_accum.resize(p.lse_accum.size() * kHeadDimV);
  for (float& v : p.out_accum) v = out_dist(rng);
  // The output puts the query row outside the head, unlike the accumulators and softmax_lse, which
  // put the head outside. For two heads and three rows the strides are 512, 1024 and 3072, so a
  // kernel that mixed up the two orders would write to the wrong rows.
  p.o_head_stride = kHeadDimV;
  p.o_row_stride = int64_t{num_heads} * kHeadDimV;
  p.o_batch_stride = seqlen_q * p.o_row_stride;
  p.out.assign(p.batch_size() * p.o_batch_stride, kOutSentinel);
  p.lse.assign(static_cast<size_t>(p.batch_size()) * p.head_rows(), kLseSentinel);
  return p;
}

// The result holds raw pointers into the vectors of p and to its check record, so p must stay
// alive and its vectors must not be reallocated until the launch has been synchronised. Changes to
// strides or buffers have to come before this call.
vexel::FwdMlaParams make_params(Problem& p) {
  vexel::FwdMlaParams params{};
  params.batch_size = p.batch_size();
  params.seqlen_q = p.seqlen_q;
  params.d_v = kHeadDimV;
  params.num_heads = p.num_heads;
  params.o_ptr = p.out.data();
  params.softmax_lse_ptr = p.lse.data();
  params.o_batch_stride = p.o_batch_stride;
  params.o_head_stride = p.o_head_stride;
  params.o_row_stride = p.o_row_stride;
  params.num_splits_ptr = p.num_splits.data();
  params.softmax_lse_accum_ptr = p.lse_accum.data();
  params.out_accum_ptr = p.out_accum.data();
  params.num_split_slots = p.num_splits.back();
  params.device_check_ptr = &p.check_record;
  return params;
}

template <class T>
void run_combine(Problem& p, int max_splits) {
  const vexel::FwdMlaParams params = make_params(p);
  // One block merges one head row of one sequence, so block x stands for sequence x / head_rows()
  // and head row x % head_rows(). Two sequences of four head rows need eight blocks.
  const auto grid = static_cast<unsigned>(p.batch_size() * p.head_rows());
  vexel::platform::launch(combine_kernel<T>(max_splits), Dim3(grid), Dim3(kThreads), 0,
                          vexel::platform::Stream{}, params);
  ASSERT_EQ(vexel::platform::get_last_error(), vexel::platform::kSuccess);
  // An error raised while blocks run shows up here and not in the check above, so both are needed.
  // Synchronising also ends the kernel's use of p before the caller reads the outputs.
  ASSERT_EQ(vexel::platform::synchronize(), vexel::platform::kSuccess);
}

template <class T>
float out_value(const Problem& p, int64_t offset) {
  return float(T::bitcast(p.out[offset]));
}

struct MergedRow {
  double lse;
  std::vector<double> out;
};

// L = log sum exp(lse_i); out = sum exp(lse_i - L) o_i; no finite lse gives +inf and zeros.
MergedRow reference_merge(const Problem& p, int b, int head_row) {
  const int begin = p.num_splits[b], n = p.splits_of(b);
  // Staying at -inf covers two cases at once: a sequence with no splits, where the loop does not
  // run, and one whose splits are all empty.
  double max_lse = -kInf;
  for (int i = 0; i < n; ++i)
    max_lse = std::max<double>(max_lse, p.lse_accum[p.lse_accum_index(begin + i, head_row)]);
  MergedRow row{kInf, std::vector<double>(kHeadDimV, 0.0)};
  // Going on would subtract -inf from -inf and turn the sum into NaN.
  if (max_lse == -kInf) return row;
  // Subtracting the maximum keeps each exponent at or below zero, so the sum lies between 1 and n
  // and cannot overflow.
  double sum = 0.0;
  for (int i = 0; i < n; ++i)
    sum += std::exp(p.lse_accum[p.lse_accum_index(begin + i, head_row)] - max_lse);
  row.lse = max_lse + std::log(sum);
  for (int i = 0; i < n; ++i) {
    // The weights add up to 1, and a split with lse -inf gets exp(-inf) = 0, so its row drops out.
    const double w = std::exp(p.lse_accum[p.lse_accum_index(begin + i, head_row)] - row.lse);
    const float* o = &p.out_accum[p.out_accum_index(begin + i, head_row)];
    for (int c = 0; c < kHeadDimV; ++c) row.out[c] += w * o[c];
  }
  return row;
}

// Half an ulp of T relative to the value, plus the float32 error of the merge.
template <class T>
double out_tolerance(double ref) {
  constexpr int kMantissaBits = std::is_same_v<T, Bf16> ? 7 : 10;
  // For a value in [2^e, 2^(e+1)) half an ulp is 2^(e - bits - 1), which this relative bound never
  // undercuts: at 1.0 it is 2^-8 for bfloat16 and 2^-11 for float16. The constant also covers
  // float16 subnormals, where half an ulp is 2^-25.
  return std::ldexp(std::abs(ref), -(kMantissaBits + 1)) + 1e-5;
}

// Every row of a split sequence matches the reference; every other element of out and
// softmax_lse keeps its sentinel.
template <class T>
void expect_merged(const Problem& p) {
  // An element without a value is one the kernel must not write. Padding between strided rows
  // stays in that state, as do the rows of skipped sequences.
  std::vector<std::optional<double>> expected_out(p.out.size());
  std::vector<std::optional<double>> expected_lse(p.lse.size());
  for (int b = 0; b < p.batch_size(); ++b) {
    // Sequences with exactly one split must keep their sentinels. Those with zero splits are not
    // skipped: they must receive zeros and +inf.
    if (p.splits_of(b) == 1) continue;
    for (int h = 0; h < p.num_heads; ++h) {
      for (int r = 0; r < p.seqlen_q; ++r) {
        const int head_row = h * p.seqlen_q + r;
        const MergedRow ref = reference_merge(p, b, head_row);
        expected_lse[b * p.head_rows() + head_row] = ref.lse;
        for (int c = 0; c < kHeadDimV; ++c) expected_out[p.out_offset(b, h, r) + c] = ref.out[c];
      }
    }
  }
  // Counts each mismatch but prints just the first ten. The increment sits behind && so that it
  // runs only for a mismatch.
  int bad = 0;
  constexpr int kReportedMismatches = 10;
  for (size_t i = 0; i < p.lse.size(); ++i) {
    const float got = p.lse[i];
    if (!expected_lse[i]) {
      if (got != kLseSentinel && ++bad <= kReportedMismatches)
        ADD_FAILURE() << "softmax_lse[" << i << "] written: " << got;
    } else if (std::isinf(*expected_lse[i])) {
      // Infinity is compared directly because inf - inf is NaN, which would fail the tolerance
      // check even for a correct result.
      if (got != kInf && ++bad <= kReportedMismatches)
        ADD_FAILURE() << "softmax_lse[" << i << "] = " << got << ", want +inf";
    } else if (!(std::abs(got - *expected_lse[i]) <=
                 2e-5 * std::max(1.0, std::abs(*expected_lse[i]))) &&
               ++bad <= kReportedMismatches) {
      // The condition is a negated <=, so a NaN result lands here as a mismatch. The tolerance is
      // relative above 1 and absolute below it: a wanted 20 allows 4e-4.
      ADD_FAILURE() << "softmax_lse[" << i << "] = " << got << ", want " << *expected_lse[i];
    }
  }
  for (size_t i = 0; i < p.out.size(); ++i) {
    if (!expected_out[i]) {
      if (p.out[i] != kOutSentinel && ++bad <= kReportedMismatches)
        ADD_FAILURE() << "out[" << i << "] written";
      continue;
    }
    const double want = *expected_out[i];
    const float got = out_value<T>(p, i);
    // A wanted zero must match bit for bit, which rejects negative zero as well as small residues.
    const bool ok = want == 0.0 ? p.out[i] == 0 : std::abs(got - want) <= out_tolerance<T>(want);
    if (!ok && ++bad <= kReportedMismatches)
      ADD_FAILURE() << "out[" << i << "] = " << got << ", want " << want;
  }
  EXPECT_EQ(bad, 0);
}

// The name becomes the test's suffix, so it must be unique in the suite and made of characters
// GoogleTest accepts. max_splits picks the kernel instance and also seeds the random data.
struct MergeCase {
  const char* name;
  int max_splits;
  std::vector<int> splits;  // per sequence
  LseFill fill;
};

class CombineMerge : public testing::TestWithParam<MergeCase> {};

TEST_P(CombineMerge, MatchesFloat64Reference) {
  const MergeCase& c = GetParam();
  constexpr int kNumHeads = 2, kSeqlenQ = 2;
  // The problem is rebuilt from the same seed for each type, so both merge identical inputs into
  // buffers that hold fresh sentinels.
  for (const bool bf16 : {true, false}) {
    SCOPED_TRACE(bf16 ? "bfloat16" : "float16");
    Problem p = make_problem(c.splits, kNumHeads, kSeqlenQ, c.fill, c.max_splits);
    if (bf16) {
      run_combine<Bf16>(p, c.max_splits);
      expect_merged<Bf16>(p);
    } else {
      run_combine<Fp16>(p, c.max_splits);
      expect_merged<Fp16>(p);
    }
  }
}

// Cases such as {32, 1, 3} put a sequence at full capacity, one that must stay untouched and a
// small one into the same launch, so a mix-up of slots between neighbours shows. {40, 2} needs
// more than 32 splits but does not fill its instance.
INSTANTIATE_TEST_SUITE_P(
    Cases, CombineMerge,
    testing::Values(MergeCase{"OneSplitLeavesOutputsAlone", 32, {1, 1}, LseFill::finite},
                    MergeCase{"ZeroSplitsGiveZerosAndInf", 32, {0, 2}, LseFill::finite},
                    MergeCase{"AllSplitsEmptyGiveZerosAndInf", 32, {3, 5}, LseFill::all_empty},
                    MergeCase{"TwoSplits", 32, {2}, LseFill::finite},
                    MergeCase{"SomeSplitsEmptyAndRemainderLoop", 32, {7, 6}, LseFill::some_empty},
                    MergeCase{"FortySplitsInThe64Instance", 64, {40, 2}, LseFill::finite},
                    MergeCase{"MaxSplits32", 32, {32, 1, 3}, LseFill::finite},
                    MergeCase{"MaxSplits64", 64, {64, 1, 3}, LseFill::finite},
                    MergeCase{"MaxSplits96", 96, {96, 1, 3}, LseFill::finite},
                    MergeCase{"MaxSplits128", 128, {128, 1, 3}, LseFill::finite},
                    MergeCase{"MaxSplits160", 160, {160, 1, 3}, LseFill::some_empty}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// lse {0, ln 3} weighs the rows 1/4 and 3/4: rows of 2 and 6 merge to 5, lse to ln 4.
TEST(Combine, TwoSplitsKnownValues) {
  Problem p = make_problem({2}, 1, 1, LseFill::finite, 1);
  p.lse_accum = {0.0f, std::log(3.0f)};
  std::fill(p.out_accum.begin(), p.out_accum.begin() + kHeadDimV, 2.0f);
  std::fill(p.out_accum.begin() + kHeadDimV, p.out_accum.end(), 6.0f);
  run_combine<Bf16>(p, 32);
  EXPECT_NEAR(p.lse[0], std::log(4.0), 1e-6);
  // The comparison can be exact: bfloat16 values near 5 are 1/32 apart, so a float32 error below
  // 1/64 still rounds to 5.
  for (int c = 0; c < kHeadDimV; ++c) ASSERT_EQ(out_value<Bf16>(p, c), 5.0f) << "column " << c;
}

// seqlen_q 3, num_heads 2: block 7 is sequence 1, head 0, row 1, written through padded
// strides of the (batch, row, head, column) layout.
TEST(Combine, BlockIndexMapsToSequenceHeadAndRow) {
  Problem p = make_problem({2, 3, 1}, 2, 3, LseFill::finite, 7);
  // The strides come to 520, 1044 and 3144 elements. The gaps they leave keep the sentinel, which
  // expect_merged checks.
  p.o_head_stride = kHeadDimV + 8;
  p.o_row_stride = 2 * p.o_head_stride + 4;
  p.o_batch_stride = 3 * p.o_row_stride + 12;
  // make_problem sized the buffer for dense strides, 3 * 3072 = 9216 elements, while the padded
  // layout needs 3 * 3144 = 9432.
  p.out.assign(p.batch_size() * p.o_batch_stride, kOutSentinel);
  run_combine<Bf16>(p, 32);
  expect_merged<Bf16>(p);

  // Sequence 1 owns slots 2, 3, 4; head 0, row 1 is row 1 of each slot's six rows.
  constexpr int kHeadRows = 6, kHeadRow = 1;
  // Slots and row numbers are written out by hand, so this part does not rely on the index helpers
  // of Problem that expect_merged uses.
  const int slots[] = {2, 3, 4};
  double max_lse = -kInf, sum = 0.0;
  for (int s : slots) max_lse = std::max<double>(max_lse, p.lse_accum[s * kHeadRows + kHeadRow]);
  for (int s : slots) sum += std::exp(p.lse_accum[s * kHeadRows + kHeadRow] - max_lse);
  const double merged = max_lse + std::log(sum);
  EXPECT_NEAR(p.lse[7], merged, 2e-5 * std::abs(merged));
  // Sequence 1 adds one batch stride and row 1 one row stride, 3144 + 1044 = 4188; head 0 adds
  // nothing.
  const int64_t row = p.o_batch_stride + p.o_row_stride;
  for (int c = 0; c < kHeadDimV; ++c) {
    double want = 0.0;
    for (int s : slots) {
      want += std::exp(p.lse_accum[s * kHeadRows + kHeadRow] - merged) *
              p.out_accum[(s * kHeadRows + kHeadRow) * kHeadDimV + c];
    }
    ASSERT_NEAR(out_value<Bf16>(p, row + c), want, out_tolerance<Bf16>(want)) << "column " << c;
  }
}

// The merge in float32 exactly as specified: lane-strided values, butterfly maximum and
// sum, then the weighted rows added in split order with fused multiply-adds.
struct Float32Merge {
  float lse;
  std::vector<float> out;
};

Float32Merge float32_merge(const Problem& p, int b, int head_row, int max_splits) {
  constexpr int kLanes = 32;
  const int begin = p.num_splits[b], n = p.splits_of(b), per_lane = max_splits / kLanes;
  // Positions past the last split read as -inf, which leaves the maximum unchanged and adds
  // exp(-inf) = 0 to the sum, so lanes need no special case for a short sequence.
  auto value = [&](int split) {
    return split < n ? p.lse_accum[p.lse_accum_index(begin + split, head_row)] : -kInf;
  };
  float max_lane[kLanes], sum_lane[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    max_lane[l] = -kInf;
    // Lane l takes splits l, l + 32 and so on. With 64 slots and 37 splits, lane 4 holds splits 4
    // and 36, while lane 5 holds split 5 and one padding value.
    for (int k = 0; k < per_lane; ++k) max_lane[l] = std::fmax(max_lane[l], value(l + k * kLanes));
  }
  // Distances 16, 8, 4, 2 and 1 pair each lane with the one whose number differs in that bit, so
  // after five rounds each lane has the maximum of all 32. The separate next array makes both
  // partners read values from the previous round.
  for (int d = kLanes / 2; d >= 1; d /= 2) {
    float next[kLanes];
    for (int l = 0; l < kLanes; ++l) next[l] = std::fmax(max_lane[l], max_lane[l ^ d]);
    std::copy(next, next + kLanes, max_lane);
  }
  // With no finite split the shift is 0 instead of -inf, so the exponentials below give 0 and not
  // NaN.
  const float shift = max_lane[0] == -kInf ? 0.0f : max_lane[0];
  for (int l = 0; l < kLanes; ++l) {
    sum_lane[l] = 0.0f;
    for (int k = 0; k < per_lane; ++k) sum_lane[l] += std::exp(value(l + k * kLanes) - shift);
  }
  // Float addition is not associative, so the order, first within a lane and then across lanes by
  // halving distance, decides the last bits of the sum. Partners add the same two numbers, so the
  // lanes end up bitwise equal and lane 0 can stand for all.
  for (int d = kLanes / 2; d >= 1; d /= 2) {
    float next[kLanes];
    for (int l = 0; l < kLanes; ++l) next[l] = sum_lane[l] + sum_lane[l ^ d];
    std::copy(next, next + kLanes, sum_lane);
  }
  const float sum = sum_lane[0];
  // A zero sum means nothing finite was merged and gives +inf. The weights below then become
  // exp(-inf) = 0, which leaves the output row at zero.
  Float32Merge m{sum == 0.0f || std::isnan(sum) ? kInf : std::log(sum) + shift,
                 std::vector<float>(kHeadDimV, 0.0f)};
  for (int i = 0; i < n; ++i) {
    const float w = std::exp(value(i) - m.lse);
    const float* o = &p.out_accum[p.out_accum_index(begin + i, head_row)];
    // A fused multiply-add rounds once; a separate product and sum would round twice and could
    // change the bits being compared.
    for (int c = 0; c < kHeadDimV; ++c) m.out[c] = std::fma(o[c], w, m.out[c]);
  }
  return m;
}

// Round to nearest even, written out on the bits so as not to rely on CUTLASS.
uint16_t bf16_bits(float f) {
  constexpr int kDroppedBits = 16;
  constexpr uint32_t kHalfMinusOne = (1u << (kDroppedBits - 1)) - 1;
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  // Adding 0x7fff carries into the kept half only when the dropped half exceeds 0x8000; the lowest
  // kept bit settles a tie. 0x3f808000 stays at 0x3f80, which is even, while 0x3f818000 goes up to
  // 0x3f82.
  u += kHalfMinusOne + ((u >> kDroppedBits) & 1u);
  return static_cast<uint16_t>(u >> kDroppedBits);
}

uint16_t fp16_bits(float f) {
  // The compiler's own half type does the conversion, rounding to nearest even in the default
  // mode, so the expected bits do not come from CUTLASS either.
  const _Float16 h = static_cast<_Float16>(f);
  uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

// Rows of magnitude 1e4 whose weighted sum nearly cancels: what survives is the float32
// rounding of the merge, so any change in its order shows in the 16-bit outputs.
void make_cancelling(Problem& p, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> lse_dist(-1.0f, 1.0f), out_dist(-1e4f, 1e4f);
  for (int b = 0; b < p.batch_size(); ++b) {
    const int begin = p.num_splits[b], n = p.splits_of(b);
    for (int head_row = 0; head_row < p.head_rows(); ++head_row) {
      for (int i = 0; i < n; ++i) {
        p.lse_accum[p.lse_accum_index(begin + i, head_row)] =
            is_empty_split(i) ? -kInf : lse_dist(rng);
      }
      // Empty splits have index 1 modulo 3, so two neighbours are never both empty and stepping
      // back once is enough. For 37, 2 and 6 splits the last finite ones are 36, 0 and 5.
      const int last = begin + (is_empty_split(n - 1) ? n - 2 : n - 1);  // last finite lse
      const float last_lse = p.lse_accum[p.lse_accum_index(last, head_row)];
      for (int c = 0; c < kHeadDimV; ++c) {
        // Collects the other rows weighted relative to the last finite split. Setting that split's
        // row to minus this total makes the whole weighted sum zero, since dividing by the common
        // normaliser does not change that.
        double rest = 0.0;
        for (int s = begin; s < begin + n; ++s) {
          float& o = p.out_accum[p.out_accum_index(s, head_row) + c];
          o = out_dist(rng);
          if (s != last)
            rest += std::exp(double{p.lse_accum[p.lse_accum_index(s, head_row)]} - last_lse) * o;
        }
        // Narrowing to float32 leaves a small remainder, so the cancellation is close but
        // generally not exact.
        p.out_accum[p.out_accum_index(last, head_row) + c] = static_cast<float>(-rest);
      }
    }
  }
}

// Both element types accumulate the same float32 values and differ only in the rounding.
TEST(Combine, ElementTypesDifferOnlyInFinalRounding) {
  // The 37-split sequence needs more than 32 slots, which gives each lane two values and brings
  // the order within a lane into play.
  constexpr int kMaxSplits = 64;
  const std::vector<int> splits = {37, 2, 6};
  Problem bf = make_problem(splits, 1, 2, LseFill::finite, 11);
  make_cancelling(bf, 11);
  // Copied after the inputs are final and before either launch, so both problems have the same
  // accumulators and untouched outputs.
  Problem fp = bf;
  run_combine<Bf16>(bf, kMaxSplits);
  run_combine<Fp16>(fp, kMaxSplits);
  int bad = 0;
  for (int b = 0; b < bf.batch_size(); ++b) {
    for (int r = 0; r < bf.seqlen_q; ++r) {
      const Float32Merge m = float32_merge(bf, b, r, kMaxSplits);
      const int x = b * bf.head_rows() + r;
      // Exact equality is intended: the host merge repeats the kernel's order of operations, so a
      // tolerance would hide a change in that order.
      EXPECT_EQ(bf.lse[x], m.lse);
      EXPECT_EQ(fp.lse[x], m.lse);
      const int64_t row = bf.out_offset(b, 0, r);
      for (int c = 0; c < kHeadDimV; ++c) {
        bad += bf.out[row + c] != bf16_bits(m.out[c]);
        bad += fp.out[row + c] != fp16_bits(m.out[c]);
      }
    }
  }
  EXPECT_EQ(bad, 0);
}

// A sequence whose first split row starts 2^31 elements into out_accum: offsets are 64-bit.
// Only the pages touched are backed, so the 12 GB mapping costs a few kilobytes.
TEST(Combine, AccumulatorOffsetsBeyondInt32) {
  // Slot 4 starts at 4 * 2^20 * 512 = 2^31 elements, one more than a signed 32-bit integer can
  // hold.
  constexpr int kSeqlenQ = 1 << 20, kFirstSlot = 4, kSlots = kFirstSlot + 2;
  const size_t bytes = size_t{kSlots} * kSeqlenQ * kHeadDimV * sizeof(float);
  // Unmaps on each way out of the test, including the skip and a failed assertion, both of which
  // return early.
  struct Mapping {
    void* address;
    size_t bytes;
    ~Mapping() {
      if (address != MAP_FAILED) munmap(address, bytes);
    }
  } mapping{mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0),
            bytes};
  // A host that refuses the reservation says nothing about the kernel, so the test is skipped and
  // not failed.
  if (mapping.address == MAP_FAILED) GTEST_SKIP() << "cannot reserve " << bytes << " bytes";
  auto* out_accum = static_cast<float*>(mapping.address);
  const size_t split_stride = size_t{kSeqlenQ} * kHeadDimV;
  std::vector<float> lse_accum(size_t{kSlots} * kSeqlenQ, -kInf);
  // Only head row 0 of slots 4 and 5 is finite. Equal lse values of 0 weigh rows of 1 and 3 by one
  // half each, so the output is 2 and the merged lse is ln 2.
  lse_accum[size_t{kFirstSlot} * kSeqlenQ] = 0.0f;
  lse_accum[size_t{kFirstSlot + 1} * kSeqlenQ] = 0.0f;
  for (int c = 0; c < kHeadDimV; ++c) {
    out_accum[kFirstSlot * split_stride + c] = 1.0f;
    out_accum[(kFirstSlot + 1) * split_stride + c] = 3.0f;
  }
  // The prefix array starts at 4 and not 0, so a single sequence begins at the distant slot
  // without real sequences in front of it.
  std::vector<int> num_splits = {kFirstSlot, kSlots};
  std::vector<uint16_t> out(kHeadDimV, kOutSentinel);
  std::vector<float> lse(1, kLseSentinel);
  vexel::DeviceCheckRecord check_record{};
  // The output strides stay zero, which is enough because sequence, head and row are all 0 for the
  // one block launched. For the same reason out holds one row and lse one value.
  vexel::FwdMlaParams params{};
  params.batch_size = 1;
  params.seqlen_q = kSeqlenQ;
  params.num_heads = 1;
  params.o_ptr = out.data();
  params.softmax_lse_ptr = lse.data();
  params.num_splits_ptr = num_splits.data();
  params.softmax_lse_accum_ptr = lse_accum.data();
  params.out_accum_ptr = out_accum;
  params.num_split_slots = kSlots;
  params.device_check_ptr = &check_record;
  // Block 0 alone: sequence 0, row 0.
  vexel::platform::launch(combine_kernel<Bf16>(32), Dim3(1), Dim3(kThreads), 0,
                          vexel::platform::Stream{}, params);
  ASSERT_EQ(vexel::platform::synchronize(), vexel::platform::kSuccess);
  EXPECT_EQ(lse[0], std::log(2.0f));
  for (int c = 0; c < kHeadDimV; ++c) ASSERT_EQ(float(Bf16::bitcast(out[c])), 2.0f) << c;
}

// One split too many: the assertion text goes through the device printf, nothing is
// written, the launch itself reports success and the trap shows at the next synchronise.
[[noreturn]] void too_many_splits(bool bf16, int max_splits) {
  // Anything already buffered has to leave through the old descriptor, or it would end up in the
  // text the death test matches.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
  Problem p = make_problem({max_splits + 1}, 1, 2, LseFill::finite, 3);
  const vexel::FwdMlaParams params = make_params(p);
  const CombineKernel kernel =
      bf16 ? combine_kernel<Bf16>(max_splits) : combine_kernel<Fp16>(max_splits);
  // Launched directly and not through run_combine, whose assertions require success. Two head rows
  // give two blocks.
  vexel::platform::launch(kernel, Dim3(p.head_rows()), Dim3(kThreads), 0, vexel::platform::Stream{},
                          params);
  const vexel::platform::Error launched = vexel::platform::get_last_error();
  const vexel::platform::Error synchronized = vexel::platform::synchronize();
  // Pushes the device printf text out before the lines below, because the expected pattern wants
  // the assertion messages first.
  std::fflush(stdout);
  std::fprintf(stderr, "after launch: %s\n", vexel::platform::get_error_string(launched));
  std::fprintf(stderr, "at synchronize: %s\n", vexel::platform::get_error_string(synchronized));
  bool untouched = true;
  for (uint16_t v : p.out) untouched &= v == kOutSentinel;
  for (float v : p.lse) untouched &= v == kLseSentinel;
  std::fprintf(stderr, "outputs untouched: %d\n", untouched);
  // The trap is reported as an error code and does not end the process, so the child exits
  // normally with the status that EXPECT_EXIT looks for.
  std::exit(0);
}

TEST(CombineDeathTest, TooManySplitsTraps) {
  // This style runs the test binary again for the child instead of continuing from a bare fork,
  // which matters when the process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so unexpected extra output fails the test. The repeated
  // group accepts the assertion and trap lines in whatever number and order the blocks print them.
  const char* expected =
      // Blocks trapping at once on other host threads may interleave their lines.
      "^((Assertion failed \\(vexel_mla/combine_kernel\\.h:[0-9]+\\): "
      "actual_num_splits <= "
      "kMaxSplits|"
      "vexel emulator: trap \\(kernel void "
      "vexel::vexel_fwd_splitkv_mla_combine_kernel<.*>\\(vexel::FwdMlaParams\\), "
      "block \\([0-9]+,0,0\\), thread [0-9]+(, schedule seed [0-9]+)?\\))\n)+"
      "after launch: no error\n"
      "at synchronize: unspecified launch failure\n"
      "outputs untouched: 1\n$";
  for (const int max_splits : kInstanceMaxSplits) {
    SCOPED_TRACE(max_splits);
    EXPECT_EXIT(too_many_splits(true, max_splits), testing::ExitedWithCode(0), expected);
  }
  // One float16 instance is enough to cover the other element type, as the loop has gone through
  // each capacity with bfloat16.
  EXPECT_EXIT(too_many_splits(false, 64), testing::ExitedWithCode(0), expected);
}

}  // namespace
