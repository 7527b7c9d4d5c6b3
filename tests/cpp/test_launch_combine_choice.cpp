// The launcher picks the smallest combine instance that holds num_partitions splits: a sequence
// cut into as many pieces as partitions is merged. More splits than the schedule cuts are never
// merged: the decode kernel records the violation, and the combine kernel reports it and traps
// first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <cutlass/bfloat16.h>

#include "platform/runtime.h"
#include "vexel_mla/decode.h"
#include "vexel_mla/device_check_record.h"
#include "vexel_mla/metadata.h"

namespace {

constexpr int kHeadDim = vexel::kMlaHeadDim;
constexpr int kHeadDimV = vexel::kMlaHeadDimV;
constexpr int kPage = vexel::kMlaBlockN;

// One sequence of one block per partition, one head, one query row; partition p takes block p
// as piece p. The query is zero and the cache rows are ones, so every piece has log-sum-exp
// log(64) and rows of ones, and the merge gives rows of ones and log(64 * partitions).
struct Case {
  std::vector<int> metadata, num_splits, seqlens, block_table;
  std::vector<float> lse_accum, out_accum, lse{-1.0f};
  std::vector<cutlass::bfloat16_t> q, kcache, out;
  vexel::DeviceCheckRecord check_record{};
  vexel::FwdMlaParams params{};

  Case(int num_partitions, int splits)
      : num_splits{0, splits},
        seqlens{num_partitions * kPage},
        lse_accum(1 + num_partitions, 0.0f),
        out_accum(static_cast<std::size_t>(1 + num_partitions) * kHeadDimV, 0.0f),
        q(kHeadDim, cutlass::bfloat16_t(0.0f)),
        kcache(static_cast<std::size_t>(num_partitions) * kPage * kHeadDim,
               cutlass::bfloat16_t(1.0f)),
        out(kHeadDimV) {
    for (int p = 0; p < num_partitions; ++p) {
      const int row[vexel::kTileSchedulerMetaDataSize] = {0, p * kPage, 0, (p + 1) * kPage,
                                                          p, 0,         0, 0};
      metadata.insert(metadata.end(), row, row + vexel::kTileSchedulerMetaDataSize);
      block_table.push_back(p);
    }
    params.batch_size = 1;
    params.seqlen_q = 1;
    params.d_v = kHeadDimV;
    params.num_heads = 1;
    params.head_ratio = 1;
    params.head_group_size = 1;
    params.softmax_scale = 1.0f;
    params.softmax_scale_log2 = static_cast<float>(M_LOG2E);
    params.seqlens_k_ptr = seqlens.data();
    params.q_ptr = q.data();
    params.k_ptr = params.v_ptr = kcache.data();
    params.o_ptr = out.data();
    params.softmax_lse_ptr = lse.data();
    params.q_batch_stride = params.q_row_stride = params.q_head_stride = kHeadDim;
    params.k_head_stride = params.k_row_stride = kHeadDim;
    params.k_batch_stride = std::int64_t{kPage} * kHeadDim;
    params.o_batch_stride = params.o_row_stride = params.o_head_stride = kHeadDimV;
    params.block_table_ptr = block_table.data();
    params.block_table_batch_stride = num_partitions;
    params.page_block_size = kPage;
    params.tile_scheduler_metadata_ptr = metadata.data();
    params.num_partitions = num_partitions;
    params.num_splits_ptr = num_splits.data();
    params.softmax_lse_accum_ptr = lse_accum.data();
    params.out_accum_ptr = out_accum.data();
    params.num_blocks = num_partitions;
    params.max_num_blocks_per_seq = num_partitions;
    params.num_split_slots = 1 + num_partitions;
    params.device_check_ptr = &check_record;
  }

  vexel::platform::Error launch() {
    vexel::run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, kHeadDim>(params,
                                                                  vexel::platform::Stream{});
    return vexel::platform::synchronize();
  }
};

TEST(CombineChoice, TheSmallestInstanceThatHoldsThePartitions) {
  const struct {
    int partitions, splits;
  } cases[] = {{1, 32},   {32, 32},   {33, 64},   {64, 64},   {65, 96}, {96, 96},
               {97, 128}, {128, 128}, {129, 160}, {160, 160}, {161, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(vexel::combine_splits_for(c.partitions), c.splits) << c.partitions;
  }
}

TEST(CombineChoice, EachPartitionCountMergesAsManySplits) {
  for (int partitions : {1, 32, 33, 64, 65, 96, 97, 128, 129, 160}) {
    Case c(partitions, partitions);
    ASSERT_EQ(c.launch(), vexel::platform::kSuccess) << partitions;
    EXPECT_NEAR(c.lse[0], std::log(static_cast<float>(kPage * partitions)), 1e-5) << partitions;
    for (const auto& v : c.out) ASSERT_EQ(static_cast<float>(v), 1.0f) << partitions;
  }
}

TEST(CombineChoiceDeathTest, OneSplitMoreThanTheScheduleCutsTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int partitions : {32, 64, 96, 128}) {
    const auto launch_one_split_too_many = [partitions] {
      dup2(STDERR_FILENO, STDOUT_FILENO);  // the device printf goes to standard output
      const bool ok = Case(partitions, partitions + 1).launch() == vexel::platform::kSuccess;
      std::exit(ok ? 0 : 2);
    };
    EXPECT_EXIT(launch_one_split_too_many(), testing::ExitedWithCode(2),
                "num_splits does not match the metadata: sequence 0, value " +
                    std::to_string(partitions + 1))
        << partitions;
  }
}

}  // namespace
