// The split-KV decode kernel and the combine kernel launched through
// vexel::run_mha_fwd_splitkv_mla, with the scheduler's real partition, against a float64 reference;
// and the launcher's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "decode_problem.h"
#include "platform/runtime.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/decode.h"

namespace {

using namespace decode_test;
using Bf16 = cutlass::bfloat16_t;
using Fp16 = cutlass::half_t;

// The kernel's largest output error in a case may be this many times the largest error of the
// plain 16-bit computation on the same data (the kernel rounds probabilities and outputs to T
// as that does, but keeps the scores in float32).
constexpr double kPlainErrorFactor = 2.0;
constexpr double kOutAbsoluteError = 1e-6;
// Log-sum-exp comes from float32 scores and sums, never rounded to T.
constexpr double kLseAbsoluteError = 1e-4;

template <class T>
void run(Problem<T>& p) {
  vexel::FwdMlaParams params = make_params(p);
  vexel::run_mha_fwd_splitkv_mla<T, kHeadDim>(params, vexel::platform::Stream{});
  ASSERT_EQ(vexel::platform::synchronize(), vexel::platform::kSuccess);
}

// Every row against float64; empty rows exactly zero with +inf; nothing behind the buffers.
template <class T>
void expect_matches_reference(const Problem<T>& p) {
  struct Row {
    int b, r, h;
    RowResult ref, plain;
  };
  std::vector<Row> rows;
  double plain_err = 0.0;
  for (int b = 0; b < p.batch; ++b) {
    for (int h = 0; h < p.num_heads; ++h) {
      for (int r = 0; r < p.seqlen_q; ++r) {
        Row row{b, r, h, attend<T, false>(p, b, r, h), attend<T, true>(p, b, r, h)};
        for (int c = 0; c < kHeadDimV; ++c) {
          plain_err = std::max(plain_err, std::abs(row.plain.out[c] - row.ref.out[c]));
        }
        rows.push_back(std::move(row));
      }
    }
  }
  const double out_tol = kPlainErrorFactor * plain_err + kOutAbsoluteError;

  double worst = 0.0;
  int failures = 0;
  constexpr int kReported = 8;
  for (const Row& row : rows) {
    const float lse = p.lse[p.lse_index(row.b, row.h, row.r)];
    const bool lse_ok =
        std::isinf(row.ref.lse) ? lse == kInf : std::abs(lse - row.ref.lse) <= kLseAbsoluteError;
    if (!lse_ok && ++failures <= kReported) {
      ADD_FAILURE() << "lse of b " << row.b << " h " << row.h << " r " << row.r << ": " << lse
                    << ", want " << row.ref.lse;
    }
    for (int c = 0; c < kHeadDimV; ++c) {
      const double got = float(p.out[p.o_index(row.b, row.r, row.h) + c]);
      const double err = std::abs(got - row.ref.out[c]);
      const bool ok = std::isinf(row.ref.lse) ? got == 0.0 : err <= out_tol;
      worst = std::max(worst, std::isnan(got) ? kInf : err);
      if (!ok && ++failures <= kReported) {
        ADD_FAILURE() << "out of b " << row.b << " h " << row.h << " r " << row.r << " c " << c
                      << ": " << got << ", want " << row.ref.out[c] << " (tolerance " << out_tol
                      << ")";
      }
    }
  }
  EXPECT_EQ(failures, 0) << "worst output error " << worst << ", tolerance " << out_tol;

  const std::size_t out_end = p.out.size() - kTail, lse_end = p.lse.size() - kTail;
  for (std::size_t i = out_end; i < p.out.size(); ++i)
    ASSERT_EQ(p.out[i].raw(), 0x5a5a) << "out tail " << i - out_end;
  for (std::size_t i = lse_end; i < p.lse.size(); ++i)
    ASSERT_EQ(p.lse[i], kLseSentinel) << "lse tail";
  for (std::size_t i = p.lse_accum.size() - kTail; i < p.lse_accum.size(); ++i)
    ASSERT_TRUE(std::isnan(p.lse_accum[i])) << "lse_accum tail";
  for (std::size_t i = p.out_accum.size() - kTail; i < p.out_accum.size(); ++i)
    ASSERT_TRUE(std::isnan(p.out_accum[i])) << "out_accum tail";
}

// Whether the scheduler cut some sequence into pieces, and put several into one partition.
template <class T>
int split_sequences(const Problem<T>& p) {
  int n = 0;
  for (int b = 0; b < p.batch; ++b) n += p.num_splits[b + 1] - p.num_splits[b] > 1;
  return n;
}

struct Case {
  const char* name;
  Shape shape;
  bool fp16;
  bool expect_splits;  // the partition cuts at least one sequence
};

// Pages are shuffled and the block table strided in every case; shared memory starts as all
// ones bytes (NaN) in the emulator, so a stale row reaching the output shows as NaN.
const Case kCases[] = {
    // 0 .. 130 tokens, one sequence per partition: 65 and 130 are cut at block boundaries.
    {"EdgeLengthsSplit", {{0, 1, 63, 64, 65, 130}, 1, 16, 1, false, 132, 1}, false, true},
    // The same batch in one partition: whole sequences one after another, shared storage
    // reused with NaN-free zero rows after each partial block.
    {"EdgeLengthsOnePartition", {{130, 1, 65, 0, 64, 63}, 1, 16, 1, false, 1, 2}, false, false},
    {"EdgeLengthsSplitFp16", {{0, 1, 63, 64, 65, 130}, 1, 16, 1, false, 132, 3}, true, true},
    {"EdgeLengthsOnePartitionFp16", {{65, 130, 0, 1, 64, 63}, 1, 16, 1, false, 1, 4}, true, false},
    // A few thousand tokens in four pieces, and whole.
    {"LongSequenceSplit", {{3000}, 1, 64, 1, false, 4, 5}, false, true},
    {"LongSequenceWholeFp16", {{2900}, 1, 64, 1, false, 1, 6}, true, false},
    // Causal, 2 tokens x 64 heads: two row tiles at query positions 0 and 1.
    {"CausalTwoTilesSplit", {{100, 129, 1, 64}, 2, 64, 1, true, 32, 7}, false, true},
    {"CausalTwoTilesWholeFp16", {{100, 129, 1, 64}, 2, 64, 1, true, 1, 8}, true, false},
    // 70 query rows: the second tile has 6 rows.
    {"SeventyRows", {{200, 65}, 70, 1, 1, false, 16, 9}, false, true},
    // 70 causal tokens: the first row hides 69 tokens, beyond the two top blocks.
    {"SeventyCausalTokens", {{129, 200, 70}, 70, 1, 1, true, 24, 10}, false, true},
    {"SeventyCausalTokensWholeFp16", {{129, 200}, 70, 1, 1, true, 1, 11}, true, false},
    // Two cache heads, several pieces per sequence.
    {"TwoHeadsCausal", {{300, 20}, 2, 8, 2, true, 6, 12}, false, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public testing::TestWithParam<Case> {};

template <class T>
void check_case(const Case& c) {
  Problem<T> p = make_problem<T>(c.shape);
  EXPECT_EQ(split_sequences(p) > 0, c.expect_splits)
      << "the partition does not have the intended shape";
  run(p);
  expect_matches_reference(p);
}

TEST_P(DecodeTest, MatchesReference) {
  if (GetParam().fp16) {
    check_case<Fp16>(GetParam());
  } else {
    check_case<Bf16>(GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// All scores of a row equal: the output row is the mean of the visible value rows.
TEST(Decode, EqualScoresAverageTheValues) {
  Shape shape{{130}, 1, 4, 1, false, 2, 13};
  Problem<Bf16> p = make_problem<Bf16>(shape);
  for (auto& x : p.q) x = Bf16(0.0f);
  run(p);
  for (int c = 0; c < kHeadDimV; ++c) {
    double mean = 0.0;
    for (int i = 0; i < 130; ++i)
      mean += float(p.kcache[p.k_index(p.page_of(0, i), i % kPageSize, 0) + c]);
    mean /= 130;
    ASSERT_NEAR(float(p.out[p.o_index(0, 2, 0) + c]), mean, std::ldexp(std::abs(mean), -8) + 1e-6)
        << c;
  }
  EXPECT_NEAR(p.lse[p.lse_index(0, 0, 0)], std::log(130.0), 1e-5);
}

// ---- launcher checks: each throws LaunchError with its text before the decode kernel runs,
// and the process goes on to launch a well-formed problem

constexpr const char* kAssertPrefix =
    "^Assertion failed \\(vexel_mla/decode_launch\\.h:[0-9]+\\): ";
constexpr const char* kCudaErrorPrefix = "^CUDA error \\(vexel_mla/decode_launch\\.h:[0-9]+\\): ";

enum class Break { d_v, v_ptr, page_size, partitions, seqlen_q, no_partitions };

TEST(DecodeLauncher, ChecksThrowAndEnqueueNothing) {
  const struct {
    Break what;
    std::string text;
  } cases[] = {
      {Break::d_v, std::string(kAssertPrefix) + "params\\.d_v == 512$"},
      {Break::v_ptr, std::string(kAssertPrefix) + "params\\.k_ptr == params\\.v_ptr$"},
      {Break::page_size,
       std::string(kAssertPrefix) + "params\\.page_block_size == Kernel_traits::kBlockN$"},
      {Break::partitions, std::string(kAssertPrefix) + "combine != nullptr$"},
      {Break::seqlen_q, std::string(kCudaErrorPrefix) + "invalid configuration argument$"},
      {Break::no_partitions, std::string(kCudaErrorPrefix) + "invalid configuration argument$"},
  };
  for (const auto& c : cases) {
    // One whole sequence of one token: the decode kernel writes out[0] itself.
    Shape shape{{1}, 1, 2, 1, false, c.what == Break::partitions ? 161 : 1, 14};
    if (c.what == Break::no_partitions) shape.num_partitions = 0;
    Problem<Bf16> p = make_problem<Bf16>(shape);
    vexel::FwdMlaParams params = make_params(p);
    std::vector<Bf16> other_v(16);
    switch (c.what) {
      case Break::d_v: params.d_v = 256; break;
      case Break::v_ptr: params.v_ptr = other_v.data(); break;
      case Break::page_size: params.page_block_size = 32; break;
      case Break::partitions: break;
      case Break::seqlen_q: params.seqlen_q = 0; break;
      case Break::no_partitions: break;
    }
    std::string text;
    try {
      vexel::run_mha_fwd_splitkv_mla<Bf16, kHeadDim>(params, vexel::platform::Stream{});
    } catch (const vexel::LaunchError& e) {
      text = e.what();
    }
    EXPECT_TRUE(std::regex_search(text, std::regex(c.text))) << text;
    EXPECT_EQ(p.out[0].raw(), 0x5a5a) << text;  // the decode kernel did not run
    ASSERT_EQ(vexel::platform::synchronize(), vexel::platform::kSuccess);
  }
  // The process and the device stay usable.
  Problem<Bf16> p = make_problem<Bf16>(Shape{{1}, 1, 2, 1, false, 1, 14});
  vexel::FwdMlaParams params = make_params(p);
  vexel::run_mha_fwd_splitkv_mla<Bf16, kHeadDim>(params, vexel::platform::Stream{});
  ASSERT_EQ(vexel::platform::synchronize(), vexel::platform::kSuccess);
  EXPECT_NE(p.out[0].raw(), 0x5a5a);
}

}  // namespace
