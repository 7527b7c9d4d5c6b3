// The launcher picks the smallest combine instance that holds num_partitions splits: a
// sequence with as many splits as partitions is merged, one more split trips the instance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include <cutlass/bfloat16.h>

#include "platform/runtime.h"
#include "vexel_mla/vexel_fwd_mla.h"
#include "vexel_mla/vexel_fwd_mla_metadata.h"

namespace {

constexpr int kHeadDim = vexel::HeadDim;
constexpr int kHeadDimV = vexel::HeadDimV;
constexpr int kPage = vexel::MlaBlockN;

// One sequence, one head, one query row. Every partition is empty, so the decode kernel
// leaves at once and the combine kernel merges the `splits` slots filled here: equal
// log-sum-exp values 0 and rows of ones give rows of ones and log(splits).
struct Case {
  std::vector<int> metadata, num_splits, seqlens{1}, block_table{0};
  std::vector<float> lse_accum, out_accum, lse{-1.0f};
  std::vector<cutlass::bfloat16_t> q, kcache, out;
  Vexel_fwd_mla_params params{};

  Case(int num_partitions, int splits)
      : num_splits{0, splits},
        lse_accum(splits, 0.0f),
        out_accum(static_cast<std::size_t>(splits) * kHeadDimV, 1.0f),
        q(kHeadDim),
        kcache(static_cast<std::size_t>(kPage) * kHeadDim),
        out(kHeadDimV) {
    // An empty partition: begin_idx past the batch.
    const int empty_row[TileSchedulerMetaDataSize] = {1, 0, 0, 1, 0, 0, 0, 0};
    for (int p = 0; p < num_partitions; ++p)
      metadata.insert(metadata.end(), empty_row, empty_row + 8);
    params.batch_size = 1;
    params.seqlen_q = 1;
    params.d_v = kHeadDimV;
    params.num_heads = 1;
    params.head_ratio = 1;
    params.head_group_size = 1;
    params.seqlens_k_ptr = seqlens.data();
    params.q_ptr = q.data();
    params.k_ptr = params.v_ptr = kcache.data();
    params.o_ptr = out.data();
    params.softmax_lse_ptr = lse.data();
    params.o_batch_stride = params.o_row_stride = params.o_head_stride = kHeadDimV;
    params.block_table_ptr = block_table.data();
    params.page_block_size = kPage;
    params.tile_scheduler_metadata_ptr = metadata.data();
    params.num_partitions = num_partitions;
    params.num_splits_ptr = num_splits.data();
    params.softmax_lse_accum_ptr = lse_accum.data();
    params.out_accum_ptr = out_accum.data();
  }

  vexel::platform::Error launch() {
    run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadDim>(params, vexel::platform::Stream{});
    return vexel::platform::synchronize();
  }
};

TEST(CombineChoice, EachPartitionCountMergesAsManySplits) {
  for (int partitions : {1, 32, 33, 64, 65, 96, 97, 128, 129, 160}) {
    Case c(partitions, partitions);
    ASSERT_EQ(c.launch(), vexel::platform::kSuccess) << partitions;
    if (partitions == 1) continue;  // one split: the decode kernel's own results stand
    EXPECT_NEAR(c.lse[0], std::log(static_cast<float>(partitions)), 1e-5) << partitions;
    for (const auto& v : c.out) ASSERT_EQ(static_cast<float>(v), 1.0f) << partitions;
  }
}

TEST(CombineChoiceDeathTest, OneSplitMoreThanTheInstanceHoldsTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The instance chosen for 32, 64, 96 and 128 partitions is the small one, not the next.
  for (int partitions : {32, 64, 96, 128}) {
    const auto launch_one_split_too_many = [partitions] {
      dup2(STDERR_FILENO, STDOUT_FILENO);  // the device printf goes to standard output
      const bool ok = Case(partitions, partitions + 1).launch() == vexel::platform::kSuccess;
      std::exit(ok ? 0 : 2);
    };
    EXPECT_EXIT(launch_one_split_too_many(), testing::ExitedWithCode(2),
                "actual_num_splits <= kMaxSplits")
        << partitions;
  }
}

}  // namespace
