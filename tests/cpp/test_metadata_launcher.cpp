// The scheduler launcher's assertion and the kernel's consistency check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "vexel_mla/checks.h"
#include "vexel_mla/metadata.h"

namespace {

// Runs the metadata launcher on small batches in host memory and checks what it leaves behind. A
// Schedule owns the input and output vectors, and its params point into them, so it must outlive
// the kernel's run. Both outputs start at -7, which lets a test tell an untouched buffer from a
// written one.
struct Schedule {
  std::vector<int> seqlens, metadata, num_splits;
  vexel::MlaMetadataParams params{};

  Schedule(std::vector<int> lens, int num_partitions)
      : seqlens(std::move(lens)),
        metadata(std::max(num_partitions, 1) * vexel::kTileSchedulerMetaDataSize, -7),
        num_splits(seqlens.size() + 1, -7) {
    params.seqlens_k_ptr = seqlens.data();
    params.tile_scheduler_metadata_ptr = metadata.data();
    params.num_splits_ptr = num_splits.data();
    params.batch_size = static_cast<int>(seqlens.size());
    params.block_size_n = 64;
    params.fixed_overhead_num_blocks = 5;
    params.num_partitions = num_partitions;
  }
};

TEST(MetadataLauncher, BatchOfMaxBatchSizeThrowsAndEnqueuesNothing) {
  // The launcher's bound is strict, so a batch of exactly MaxBatchSize is the smallest one
  // refused.
  Schedule s(std::vector<int>(vexel::MaxBatchSize, 64), 132);
  std::string text;
  try {
    vexel::get_mla_metadata_func(s.params, nullptr);
  } catch (const vexel::LaunchError& e) {
    text = e.what();
  }
  EXPECT_TRUE(
      std::regex_match(text, std::regex("Assertion failed \\(vexel_mla/metadata\\.cu:[0-9]+\\): "
                                        "params\\.batch_size < MaxBatchSize")))
      << text;
  // Synchronising first means a kernel enqueued by mistake would have finished before the sentinel
  // is read.
  ASSERT_EQ(vexel::platform::synchronize(), vexel::platform::kSuccess);
  EXPECT_EQ(s.num_splits[0], -7);
}

TEST(MetadataLauncher, LargestBatchIsScheduled) {
  Schedule s(std::vector<int>(vexel::MaxBatchSize - 1, 1), 1);
  vexel::get_mla_metadata_func(s.params, nullptr);
  ASSERT_EQ(vexel::platform::synchronize(), vexel::platform::kSuccess);
  // num_splits is a running total from 0, and one partition leaves each sequence whole, so the
  // last entry equals the batch size.
  EXPECT_EQ(s.num_splits.back(), vexel::MaxBatchSize - 1);
  EXPECT_EQ(s.metadata[2], vexel::MaxBatchSize - 2);
}

// A record the walk cannot complete (no partition at all) trips the kernel's check: the
// text goes through the device printf and the trap shows at the next synchronising call.
[[noreturn]] void incomplete_walk() {
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the death test reads standard error
  Schedule s({100, 200}, -1);
  vexel::get_mla_metadata_func(s.params, nullptr);
  // Launches are asynchronous, so this query must come before synchronize to show that the trap is
  // not reported yet.
  std::fprintf(stderr, "after launch: %s\n",
               vexel::platform::get_error_string(vexel::platform::get_last_error()));
  std::fprintf(stderr, "at synchronize: %s\n",
               vexel::platform::get_error_string(vexel::platform::synchronize()));
  std::fprintf(stderr, "num_splits[0] untouched: %d\n", s.num_splits[0] == -7);
  std::exit(0);
}

TEST(MetadataKernelDeathTest, IncompleteWalkTraps) {
  // The trap poisons the emulated context for good, so the sequence runs in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(incomplete_walk(), testing::ExitedWithCode(0),
              "Assertion failed \\(vexel_mla/metadata\\.cu:[0-9]+\\): "
              "now_idx == batch_size && now_block == 0 && now_n_split_idx == 0\n"
              "vexel emulator: trap \\(kernel "
              "vexel::get_mla_metadata_kernel\\(vexel::MlaMetadataParams\\), "
              "block \\(0,0,0\\), thread 0\\)\n"
              "after launch: no error\n"
              "at synchronize: unspecified launch failure\n"
              "num_splits\\[0\\] untouched: 1\n$");
}

}  // namespace
