#include "platform/emu/race_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/emu/cpu.h"
#include "platform/emu/engine.h"

namespace vexel::emu {
namespace {

constexpr std::uint32_t kChunkBytes = kAsyncCopyBytes;

std::string describe(const char* what, unsigned thread, unsigned warpgroup, Access kind,
                     const char* file, std::uint32_t line, bool in_flight) {
  char buf[256];
  const char* names[] = {"access",       "async copy", "matrix store", "warpgroup MMA read",
                         "shared store", "shared load"};
  const int n = kind == Access::mma
                    ? std::snprintf(buf, sizeof buf, "%s: %s of warpgroup %u (issued by thread %u)",
                                    what, names[static_cast<int>(kind)], warpgroup, thread)
                    : std::snprintf(buf, sizeof buf, "%s: %s by thread %u", what,
                                    names[static_cast<int>(kind)], thread);
  std::string s(buf, static_cast<std::size_t>(n));
  if (file != nullptr) s += std::string(" at ") + file + ":" + std::to_string(line);
  if (in_flight) s += ", still in flight (its covering wait has not come yet)";
  return s;
}

}  // namespace

bool RaceCheck::enabled_by_environment() {
  const char* env = std::getenv("VEXEL_EMU_RACE_CHECK");
  return env == nullptr || std::strcmp(env, "0") != 0;
}

void RaceCheck::reset(unsigned threads, unsigned warpgroups, std::size_t shared_bytes) {
  threads_ = threads;
  warpgroups_ = warpgroups;
  clocks_.assign(std::size_t{threads} * threads, 0);
  for (unsigned t = 0; t < threads; ++t) clock(t)[t] = 1;
  versions_.assign(threads, 1);
  barrier_clocks_.assign(std::size_t{kNumBarriers} * threads, 0);
  joins_.assign(std::size_t{warpgroups} * threads, 0);
  joined_versions_.assign(std::size_t{warpgroups} * kWarpgroupSize, 0);
  meetings_.clear();
  mma_reads_.clear();
  scratch_.assign(threads, 0);
  // A block's entries cost a few microseconds to clear, against milliseconds to run it.
  const std::size_t chunks = shared_bytes / kChunkBytes;
  writes_.assign(chunks, Write{});
  reads_.assign(chunks * warpgroups, kNoRead);
}

namespace {

// Clock joins are the check's inner loop: vectorised, in an AVX2 form too (cpu.h).
__attribute__((always_inline)) inline void join_clocks(std::uint32_t* __restrict dst,
                                                       const std::uint32_t* __restrict src,
                                                       unsigned n) {
  for (unsigned u = 0; u < n; ++u) dst[u] = std::max(dst[u], src[u]);
}
__attribute__((target("avx2"))) void join_clocks_avx2(std::uint32_t* __restrict dst,
                                                      const std::uint32_t* __restrict src,
                                                      unsigned n) {
  join_clocks(dst, src, n);
}
void join_clocks_baseline(std::uint32_t* __restrict dst, const std::uint32_t* __restrict src,
                          unsigned n) {
  join_clocks(dst, src, n);
}

}  // namespace

void RaceCheck::join_into(std::uint32_t* __restrict dst, const std::uint32_t* __restrict src) {
  if (cpu_has_avx2()) {
    join_clocks_avx2(dst, src, threads_);
  } else {
    join_clocks_baseline(dst, src, threads_);
  }
}

void RaceCheck::tick(unsigned t) {
  ++clock(t)[t];
  ++versions_[t];
}

void RaceCheck::arrive(unsigned t, int barrier) {
  join_into(barrier_clocks_.data() + std::size_t(barrier) * threads_, clock(t));
  tick(t);
}

void RaceCheck::acquire(unsigned t, int barrier) {
  join_into(clock(t), barrier_clocks_.data() + std::size_t(barrier) * threads_);
  ++versions_[t];
}

void RaceCheck::clear(int barrier) {
  std::fill_n(barrier_clocks_.data() + std::size_t(barrier) * threads_, threads_, 0u);
}

void RaceCheck::join_all(const unsigned* members, unsigned count) {
  std::fill(scratch_.begin(), scratch_.end(), 0u);
  for (unsigned i = 0; i < count; ++i) join_into(scratch_.data(), clock(members[i]));
  for (unsigned i = 0; i < count; ++i) {
    std::memcpy(clock(members[i]), scratch_.data(), threads_ * sizeof(std::uint32_t));
    tick(members[i]);
  }
}

bool RaceCheck::after_meeting(const std::uint32_t* c, unsigned warpgroup,
                              std::uint32_t meeting) const {
  const std::uint32_t* epochs = meetings_.data() + std::size_t{meeting} * kWarpgroupSize;
  const unsigned first = warpgroup * kWarpgroupSize;
  for (unsigned l = 0; l < static_cast<unsigned>(kWarpgroupSize); ++l) {
    if (c[first + l] >= epochs[l]) return true;
  }
  return false;
}

void RaceCheck::write(unsigned t, std::uint32_t chunk, Access kind, bool in_flight,
                      const Site& site) {
  const std::uint32_t* c = clock(t);
  Write& w = writes_[chunk];
  const Side now{site, t, kind, in_flight};
  if (unordered(w, c)) report(chunk, now, side_of(w));
  std::uint32_t* reads = reads_of(chunk);
  for (unsigned g = 0; g < warpgroups_; ++g) {
    if (reads[g] == kNoRead) continue;
    const MmaReads& r = mma_reads_[reads[g] - 1];
    if (r.meeting == kReadInFlight || !after_meeting(c, g, r.meeting)) {
      report(chunk, now, side_of(r));
    }
    // Every read is ordered before this write, so a later access only needs to be ordered
    // after the write.
    reads[g] = kNoRead;
  }
  w = {std::bit_cast<std::uint64_t>(site), c[t], static_cast<std::uint16_t>(t), kind, in_flight};
}

void RaceCheck::read(unsigned t, std::uint32_t chunk, Access kind, const Site& site) {
  const Write& w = writes_[chunk];
  if (unordered(w, clock(t))) report(chunk, {site, t, kind, false}, side_of(w));
}

void RaceCheck::land(unsigned t, std::uint32_t chunk) {
  Write& w = writes_[chunk];
  if (w.in_flight && w.thread == t) {
    w.in_flight = false;
    w.epoch = clock(t)[t];
  }
}

const std::uint32_t* RaceCheck::warpgroup_join(unsigned warpgroup) {
  std::uint32_t* join = joins_.data() + std::size_t{warpgroup} * threads_;
  std::uint32_t* seen = joined_versions_.data() + std::size_t{warpgroup} * kWarpgroupSize;
  // Clocks only grow, so joining the ones that changed since the last time is enough.
  for (unsigned l = 0; l < static_cast<unsigned>(kWarpgroupSize); ++l) {
    const unsigned t = warpgroup * kWarpgroupSize + l;
    if (seen[l] == versions_[t]) continue;
    seen[l] = versions_[t];
    join_into(join, clock(t));
  }
  return join;
}

std::uint32_t RaceCheck::mma_issue(unsigned warpgroup, unsigned issuer, const std::uint32_t* chunks,
                                   std::size_t count, const Site& site) {
  // The MMA reads once all of its warpgroup has issued it: a write is ordered before the read
  // when it is ordered before any issuing thread.
  const std::uint32_t* join = warpgroup_join(warpgroup);
  mma_reads_.push_back({site, issuer, kReadInFlight});
  const MmaReads& now = mma_reads_.back();
  const auto reads = static_cast<std::uint32_t>(mma_reads_.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t chunk = chunks[i];
    const Write& w = writes_[chunk];
    if (unordered(w, join)) report(chunk, side_of(now), side_of(w));
    reads_of(chunk)[warpgroup] = reads;
  }
  return reads;
}

std::uint32_t RaceCheck::meeting(unsigned warpgroup) {
  const std::uint32_t index = static_cast<std::uint32_t>(meetings_.size() / kWarpgroupSize);
  for (unsigned l = 0; l < static_cast<unsigned>(kWarpgroupSize); ++l) {
    const unsigned t = warpgroup * kWarpgroupSize + l;
    meetings_.push_back(clock(t)[t]);
  }
  return index;
}

void RaceCheck::mma_done(std::uint32_t meeting, std::uint32_t reads) {
  mma_reads_[reads - 1].meeting = meeting;
}

void RaceCheck::report(std::uint32_t chunk, const Side& now, const Side& before) {
  std::fflush(stdout);
  std::fprintf(
      stderr,
      "vexel emulator: shared-memory race on bytes %u..%u of the shared window: two accesses, at "
      "least one a write, that no barrier, warp barrier or wait orders\n  %s\n  %s\n",
      chunk * kChunkBytes, chunk * kChunkBytes + kChunkBytes - 1,
      describe("this", now.thread, now.thread / kWarpgroupSize, now.kind, now.site.file_name(),
               now.site.line(), now.in_flight)
          .c_str(),
      describe("other", before.thread, before.thread / kWarpgroupSize, before.kind,
               before.site.file_name(), before.site.line(), before.in_flight)
          .c_str());
  fail("shared-memory race");
}

}  // namespace vexel::emu
