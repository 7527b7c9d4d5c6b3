// The emulated warpgroup MMA. Threads issue fence / MMA / commit / wait on their own; each
// instruction is checked against the first issue of it in the warpgroup (same instruction,
// same descriptors). The MMAs run once per warpgroup, when the wait that covers their group
// meets all 128 threads: operands are decoded from the descriptors into fp32 tiles and
// multiplied there, and the accumulator fragments are scattered back to each thread's
// registers. Fragment layouts come from CuTe's MMA traits.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include <cute/arch/mma_sm90_desc.hpp>
#include <cute/atom/mma_traits_sm90_gmma.hpp>

#include "platform/emu/cpu.h"
#include "platform/emu/instruction_state.h"
#include "platform/instructions.h"

namespace vexel::emu {
namespace {

using cute::SM90::GMMA::Major;

constexpr int kM = MmaTiles::kM;
constexpr int kK = MmaTiles::kK;
constexpr int kMaxN = MmaTiles::kMaxN;
constexpr int kChunkBytes = 16;
constexpr int kChunkElements = 8;
constexpr int kChunkShift = 4;
constexpr int kRowsPerGroup = 8;
constexpr int kSwizzleRowShift = 7;  // swizzled layouts XOR address bits 7.. into bits 4..
constexpr int kRegisterHalves = 2;
constexpr int kHalfBits = 16;
constexpr int kElementValues = 1 << kHalfBits;

// The forms the instruction layer issues (platform::MmaOps), by element type.
template <class T>
using SsOf = cute::MMA_Traits<typename platform::MmaOps<T, Major::K, Major::K>::SS>;
template <class T, int N>
using RsOf = cute::MMA_Traits<typename platform::MmaOps<T, Major::K, Major::MN>::template RS<N>>;

template <class Traits>
constexpr bool kRegisterA = !requires { typename Traits::FrgTypeA; };  // else a descriptor
template <class Traits>
constexpr bool kHalfInputs = std::is_same_v<typename Traits::ValTypeA, cutlass::half_t>;
template <class Traits>
constexpr int kN = cute::size<1>(typename Traits::Shape_MNK{});

// One warpgroup MMA form, all of it from its CuTe traits: a new register form is one more N of
// platform::RegisterForms, which kMmaForms follows.
struct MmaForm {
  std::uint32_t code;  // its bits of the instruction code (kMmaRegisterA, kMmaHalf, kMmaNBits)
  int n;               // m64nNk16
  int accumulators;    // floats per thread
  bool register_a;     // A from registers, else from a descriptor
  const char* type;
  const std::uint32_t* (*accumulator_map)();  // the form's offsets, as InFlightAccumulators::map
  void (*run_chain)(const Block&, const MmaRecord*, std::size_t, InFlightAccumulators&);
};

// The form of an instruction code (kMmaForms below).
const MmaForm& form(std::uint32_t code);

// For each thread and fragment value: its element of the row-major tile with `row_length`
// columns. The traits map (thread, value) to m + 64 * column.
template <int kValues>
struct FragmentMap {
  std::uint32_t offset[kWarpgroupSize][kValues];
};

template <class Layout, int kValues>
FragmentMap<kValues> make_fragment_map(int row_length) {
  FragmentMap<kValues> map{};
  for (int t = 0; t < kWarpgroupSize; ++t) {
    for (int v = 0; v < kValues; ++v) {
      const int index = Layout{}(t, v);
      map.offset[t][v] = static_cast<std::uint32_t>(index % kM * row_length + index / kM);
    }
  }
  return map;
}

template <class Traits>
const FragmentMap<kM * kN<Traits> / kWarpgroupSize>& accumulator_map() {
  static const auto map =
      make_fragment_map<typename Traits::CLayout, kM * kN<Traits> / kWarpgroupSize>(kN<Traits>);
  return map;
}

template <class Traits>
const std::uint32_t* accumulator_offsets() {
  return &accumulator_map<Traits>().offset[0][0];
}

template <class Traits>
const FragmentMap<kM * kK / kWarpgroupSize>& register_a_map() {
  static const auto map = make_fragment_map<typename Traits::ALayout, kM * kK / kWarpgroupSize>(kK);
  return map;
}

const std::array<float, kElementValues> kHalfToFloat = [] {
  std::array<float, kElementValues> t{};
  for (int u = 0; u < kElementValues; ++u) {
    t[u] = static_cast<float>(cutlass::half_t::bitcast(static_cast<std::uint16_t>(u)));
  }
  return t;
}();

template <bool kHalf>
float to_float(std::uint16_t bits) {
  if constexpr (kHalf) {
    return kHalfToFloat[bits];
  } else {
    const std::uint32_t wide = std::uint32_t{bits} << kHalfBits;
    float f;
    std::memcpy(&f, &wide, sizeof f);
    return f;
  }
}

// A descriptor's fields, read through CUTLASS's bit-field view of it.
struct Operand {
  std::uint32_t start, leading, stride;
  std::uint32_t width;  // 16-byte chunks per swizzled row: 8, 4, 2; 1 without swizzle
};

Operand decode(std::uint64_t bits, char which) {
  const cute::GmmaDescriptor d(bits);
  if (d.bitfield.base_offset_ != 0) {
    fail(
        "warpgroup MMA: descriptor %c 0x%016llx has base offset %u; the emulator takes swizzle "
        "atoms aligned to their size only (base offset 0)",
        which, static_cast<unsigned long long>(bits), unsigned{d.bitfield.base_offset_});
  }
  std::uint32_t width = 1;
  switch (static_cast<cute::SM90::GMMA::LayoutType>(d.bitfield.layout_type_)) {
    case cute::SM90::GMMA::LayoutType::B128: width = 8; break;
    case cute::SM90::GMMA::LayoutType::B64: width = 4; break;
    case cute::SM90::GMMA::LayoutType::B32: width = 2; break;
    case cute::SM90::GMMA::LayoutType::INTERLEAVE: width = 1; break;
  }
  return {std::uint32_t{d.bitfield.start_address_} << kChunkShift,
          std::uint32_t{d.bitfield.leading_byte_offset_} << kChunkShift,
          std::uint32_t{d.bitfield.stride_byte_offset_} << kChunkShift, width};
}

// Shared-window offset of the 16-byte chunk with elements (mn, k .. k+7) of a K-major operand
// or (mn .. mn+7, k) of an MN-major one: CuTe's canonical GMMA layouts, then the swizzle on
// the address, as the hardware applies it.
std::uint32_t chunk_offset(const Operand& o, bool mn_major, int mn, int k) {
  const std::uint32_t row_bytes = o.width * kChunkBytes;
  std::uint32_t off;
  if (!mn_major) {
    const std::uint32_t row = mn % kRowsPerGroup, group = mn / kRowsPerGroup,
                        chunk = k / kChunkElements;
    off = o.width == 1 ? o.start + row * kChunkBytes + group * o.stride + chunk * o.leading
                       : o.start + row * row_bytes + group * o.stride + chunk * kChunkBytes;
  } else {
    const std::uint32_t chunk = mn / kChunkElements, row = k % kRowsPerGroup,
                        group = k / kRowsPerGroup;
    off = o.width == 1 ? o.start + chunk * o.stride + row * kChunkBytes + group * o.leading
                       : o.start + chunk % o.width * kChunkBytes + row * row_bytes +
                             chunk / o.width * o.leading + group * o.stride;
  }
  return off ^ ((off >> kSwizzleRowShift & (o.width - 1)) << kChunkShift);
}

// Calls `each(mn, k, step_mn, step_k)` for every chunk of an mn_extent x 16 operand.
template <class Each>
void for_each_chunk(bool mn_major, int mn_extent, Each&& each) {
  if (!mn_major) {
    for (int mn = 0; mn < mn_extent; ++mn)
      for (int k = 0; k < kK; k += kChunkElements) each(mn, k, 0, 1);
  } else {
    for (int mn = 0; mn < mn_extent; mn += kChunkElements)
      for (int k = 0; k < kK; ++k) each(mn, k, 1, 0);
  }
}

// The chunk offsets of an mn_extent x 16 operand, in for_each_chunk's order.
const std::vector<std::uint32_t>& chunk_offsets(const Block& b, std::uint64_t desc, char which,
                                                bool mn_major, int mn_extent) {
  InstructionState& s = instructions_of(b);
  constexpr int kSlotBits = InstructionState::kOperandChunkSlotBits;
  if (s.operand_chunks.empty()) s.operand_chunks.resize(std::size_t{1} << kSlotBits);
  const std::uint32_t shape = static_cast<std::uint32_t>(mn_extent) << 1 | (mn_major ? 1u : 0u);
  const std::uint64_t key = (desc ^ std::uint64_t{shape} << 56) * 0x9e3779b97f4a7c15ull;
  OperandChunks& e = s.operand_chunks[key >> (64 - kSlotBits)];
  if (e.shape == shape && e.desc == desc) return e.offsets;
  // Emptied first: a descriptor the decode refuses leaves no entry behind.
  e.shape = 0;
  const Operand o = decode(desc, which);
  e.offsets.clear();
  for_each_chunk(mn_major, mn_extent, [&](int mn, int k, int, int) {
    e.offsets.push_back(chunk_offset(o, mn_major, mn, k));
  });
  e.desc = desc;
  e.shape = shape;
  return e.offsets;
}

[[noreturn]] void report_unfenced(std::uint64_t desc, char which, std::uint32_t off) {
  fail(
      "warpgroup MMA: descriptor %c 0x%016llx reads shared offset %u, written by an async copy "
      "that no proxy fence (fence_async_shared) has ordered before the MMA",
      which, static_cast<unsigned long long>(desc), off);
}

// Reads an mn_extent x 16 operand into out[mn * stride_mn + k * stride_k].
template <bool kHalf>
void load_operand(const Block& b, std::uint64_t desc, char which, bool mn_major, int mn_extent,
                  float* out, int stride_mn, int stride_k) {
  const std::uint32_t* offsets = chunk_offsets(b, desc, which, mn_major, mn_extent).data();
  const InstructionState& s = instructions_of(b);
  const std::uint32_t* unfenced = s.unfenced_copies > 0 ? s.unfenced.data() : nullptr;
  const auto read_chunk = [&](int mn, int k, int step_mn, int step_k) {
    const std::uint32_t off = *offsets++;
    if (off + kChunkBytes > b.dynamic_shared_bytes) {
      fail(
          "warpgroup MMA: descriptor %c 0x%016llx reads shared offset %u, beyond the %zu bytes "
          "of dynamic shared memory",
          which, static_cast<unsigned long long>(desc), off, b.dynamic_shared_bytes);
    }
    if (unfenced && unfenced[off / kChunkBytes] != 0) report_unfenced(desc, which, off);
    std::uint16_t e[kChunkElements];
    std::memcpy(e, b.shared_window + off, kChunkBytes);
    for (int i = 0; i < kChunkElements; ++i) {
      out[(mn + i * step_mn) * stride_mn + (k + i * step_k) * stride_k] = to_float<kHalf>(e[i]);
    }
  };
  for_each_chunk(mn_major, mn_extent, read_chunk);
}

// Calls `each(which, desc, offset)` for the shared-window offset of every chunk the MMA reads.
template <class Each>
void for_each_operand_chunk(const Block& b, const MmaRecord& rec, Each&& each) {
  const auto operand = [&](char which, std::uint64_t desc, bool mn_major, int mn_extent) {
    for (std::uint32_t off : chunk_offsets(b, desc, which, mn_major, mn_extent)) {
      each(which, desc, off);
    }
  };
  const MmaForm& f = form(rec.code);
  if (!f.register_a) operand('a', rec.desc_a, rec.code & kMmaAMajorMN, kM);
  operand('b', rec.desc_b, rec.code & kMmaBMajorMN, f.n);
}

// The shared-window chunks an MMA reads, for the race check.
void operand_chunks(const Block& b, const MmaRecord& rec, std::vector<std::uint32_t>& out) {
  out.clear();
  for_each_operand_chunk(b, rec, [&](char, std::uint64_t, std::uint32_t off) {
    if (off + kChunkBytes <= b.dynamic_shared_bytes) out.push_back(off / kChunkBytes);
  });
}

// The MMA reads through the async proxy, from the moment its whole warpgroup has issued it, so
// a landed async copy into its operands needs a proxy fence before that: from the thread that
// copied, ahead of its own issue (a fence after it orders nothing before the MMA, however late
// the covering wait), and from every thread by the last issue. The covering wait checks the
// reads once more, for copies that land in between.
void check_fenced_at_issue(const Block& b, const MmaRecord& rec, bool last_issue) {
  const InstructionState& s = instructions_of(b);
  const std::vector<std::uint32_t>& own = s.threads[current_thread().linear].unfenced;
  if (s.unfenced_copies == 0 || (!last_issue && own.empty())) return;
  std::vector<std::uint32_t>& sorted = instructions_of(b).scratch;
  sorted.assign(own.begin(), own.end());
  std::sort(sorted.begin(), sorted.end());
  for_each_operand_chunk(b, rec, [&](char which, std::uint64_t desc, std::uint32_t off) {
    if (off + kChunkBytes > b.dynamic_shared_bytes || s.unfenced[off / kChunkBytes] == 0) return;
    if (last_issue || std::binary_search(sorted.begin(), sorted.end(), off / kChunkBytes)) {
      report_unfenced(desc, which, off);
    }
  });
}
// A digest of the chunks' bytes. A plain store is invisible to the race check, but one into an
// MMA's operands between its issue and its wait shows as a changed digest. Each step of a chain
// is a bijection of its state and of its word, so a changed word always changes its chain, and
// the chains are joined the same way (not by xor, under which equal chains cancel); four chains
// over alternate chunks keep the multiplier busy instead of waiting on one.
std::uint64_t digest(const Block& b, const std::vector<std::uint32_t>& chunks) {
  constexpr std::uint64_t kPrime = 0x100000001b3ull;
  std::uint64_t h[4] = {};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::uint64_t words[2];
    std::memcpy(words, b.shared_window + std::size_t{chunks[i]} * kChunkBytes, sizeof words);
    std::uint64_t& x = h[i % 4];
    x = (x ^ words[0]) * kPrime;
    x = (x ^ words[1]) * kPrime;
  }
  std::uint64_t joined = 0;
  for (std::uint64_t x : h) joined = (joined ^ x) * kPrime;
  return joined;
}

// Register contents of accumulators in flight: a quiet NaN no arithmetic result produces.
constexpr std::uint32_t kInFlightPattern = 0xffc0deadu;

// acc (64 x N) += a (64 x 16) * b (16 x N), k-outer over contiguous rows of b and without
// reassociation: each element adds its 16 products in k order, a multiply and an add rounded
// apart, however many elements a vector holds. A row is done in runs of up to eight vectors
// (of the width the form's registers hold) that stay in registers over the 16 products, so
// that b is loaded and the run stored once, not acc loaded and stored per k; plain loops over
// a run array would keep it in memory.
// (GCC ignores a vector_size that depends on a template parameter: the types are spelt here.)
using Floats8 = float __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
template <int N, class Vector>
__attribute__((always_inline)) inline void multiply_tile(float* __restrict acc,
                                                         const float* __restrict a,
                                                         const float* __restrict b) {
  constexpr int kFloats = static_cast<int>(sizeof(Vector) / sizeof(float));
  static_assert(kFloats == 4 || kFloats == 8);
  constexpr int kRunVectors = 8;
  constexpr int kRun = (N < kRunVectors * kFloats ? N : kRunVectors * kFloats) / kFloats;
  static_assert(N % (kRun * kFloats) == 0);
  for (int m = 0; m < kM; ++m) {
    for (int n0 = 0; n0 < N; n0 += kRun * kFloats) {
      float* __restrict row = acc + m * N + n0;
      Vector run[kRun];
#pragma GCC unroll 8
      for (int j = 0; j < kRun; ++j) std::memcpy(&run[j], row + j * kFloats, sizeof run[j]);
      for (int k = 0; k < kK; ++k) {
        const float x = a[m * kK + k];
        const float* __restrict brow = b + k * N + n0;
#pragma GCC unroll 8
        for (int j = 0; j < kRun; ++j) {
          Vector y;
          std::memcpy(&y, brow + j * kFloats, sizeof y);
          run[j] += x * y;
        }
      }
#pragma GCC unroll 8
      for (int j = 0; j < kRun; ++j) std::memcpy(row + j * kFloats, &run[j], sizeof run[j]);
    }
  }
}

// The same loop for CPUs with AVX2, eight elements a vector (no FMA: a fused multiply-add
// would round once and change the results); the baseline form has SSE's four.
template <int N>
__attribute__((target("avx2"))) void multiply_avx2(float* __restrict acc, const float* __restrict a,
                                                   const float* __restrict b) {
  multiply_tile<N, Floats8>(acc, a, b);
}
template <int N>
void multiply_baseline(float* __restrict acc, const float* __restrict a,
                       const float* __restrict b) {
  multiply_tile<N, Floats4>(acc, a, b);
}
template <int N>
void multiply(float* __restrict acc, const float* __restrict a, const float* __restrict b) {
  if (cpu_has_avx2()) {
    multiply_avx2<N>(acc, a, b);
  } else {
    multiply_baseline<N>(acc, a, b);
  }
}

// MMAs of one form that accumulate into the same registers, in order.
template <class Traits>
void run_chain(const Block& blk, const MmaRecord* records, std::size_t count,
               InFlightAccumulators& regs) {
  constexpr int N = kN<Traits>;
  constexpr bool kHalf = kHalfInputs<Traits>;
  MmaTiles& t = instructions_of(blk).tiles();
  float* acc = regs.tile.data();
  for (std::size_t r = 0; r < count; ++r) {
    const MmaRecord& rec = records[r];
    if (!(rec.code & kMmaAccumulate)) std::fill(acc, acc + kM * N, 0.0f);
    if constexpr (kRegisterA<Traits>) {
      const auto& amap = register_a_map<Traits>();
      for (int th = 0; th < kWarpgroupSize; ++th) {
        for (int v = 0; v < kM * kK / kWarpgroupSize; ++v) {
          const auto bits = static_cast<std::uint16_t>(rec.a->values[th][v / kRegisterHalves] >>
                                                       (v % kRegisterHalves * kHalfBits));
          t.a[amap.offset[th][v]] = to_float<kHalf>(bits);
        }
      }
    } else {
      load_operand<kHalf>(blk, rec.desc_a, 'a', rec.code & kMmaAMajorMN, kM, t.a, kK, 1);
    }
    load_operand<kHalf>(blk, rec.desc_b, 'b', rec.code & kMmaBMajorMN, N, t.b, 1, N);
    multiply<N>(acc, t.a, t.b);
  }
}

template <class Traits>
constexpr MmaForm form_of() {
  static_assert(cute::size<0>(typename Traits::Shape_MNK{}) == kM &&
                    cute::size<2>(typename Traits::Shape_MNK{}) == kK && kN<Traits> <= kMaxN,
                "the emulator runs m64nNk16 forms up to N = 256");
  return {(kRegisterA<Traits> ? kMmaRegisterA : 0) | (kHalfInputs<Traits> ? kMmaHalf : 0) |
              mma_n_code(kN<Traits>),
          kN<Traits>,
          kM * kN<Traits> / kWarpgroupSize,
          kRegisterA<Traits>,
          kHalfInputs<Traits> ? "f16" : "bf16",
          &accumulator_offsets<Traits>,
          &run_chain<Traits>};
}

// The shared-memory form and every register form of the instruction layer, for both types.
template <int... N>
constexpr auto forms_of(platform::RegisterFormNs<N...>) {
  return std::array<MmaForm, 2 + 2 * sizeof...(N)>{
      form_of<SsOf<cutlass::bfloat16_t>>(), form_of<SsOf<cutlass::half_t>>(),
      form_of<RsOf<cutlass::bfloat16_t, N>>()..., form_of<RsOf<cutlass::half_t, N>>()...};
}
constexpr auto kMmaForms = forms_of(platform::RegisterForms{});
constexpr std::uint32_t kMmaFormBits = kMmaRegisterA | kMmaHalf | kMmaNBits;

const MmaForm& form(std::uint32_t code) {
  for (const MmaForm& f : kMmaForms) {
    if ((code & kMmaFormBits) == f.code) return f;
  }
  fail("warpgroup MMA: instruction code 0x%08x has no emulated form", code);
}

// The last MMA on the registers has retired: each thread gets its values back, and a thread
// whose registers lost the pattern wrote them while they were in flight.
void retire_accumulators(unsigned index, InFlightAccumulators& regs) {
  for (int th = 0; th < kWarpgroupSize; ++th) {
    float* d = regs.d[th];
    for (int v = 0; v < regs.count; ++v) {
      std::uint32_t bits;
      std::memcpy(&bits, d + v, sizeof bits);
      if (bits != kInFlightPattern) {
        fail(
            "warpgroup %u: thread %u wrote accumulator register %d of a warpgroup MMA in flight, "
            "before the wgmma.wait_group that covers it",
            index, index * kWarpgroupSize + th, v);
      }
    }
    const std::uint32_t* map = regs.map + th * regs.count;
    for (int v = 0; v < regs.count; ++v) d[v] = regs.tile[map[v]];
  }
}

void check_operands_unchanged(const Block& b, unsigned index, const MmaRecord& rec) {
  if (digest(b, rec.chunks) != rec.operand_digest) {
    fail(
        "warpgroup %u: shared memory that a warpgroup MMA in flight reads (issued at %s:%u) "
        "changed before the wgmma.wait_group that covers it: a store the race check does not "
        "see (a plain store) wrote its operands",
        index, rec.site.file_name(), static_cast<unsigned>(rec.site.line()));
  }
}

void check_a_registers(unsigned index, const MmaRecord& rec) {
  if (!(rec.code & kMmaRegisterA)) return;
  for (int th = 0; th < kWarpgroupSize; ++th) {
    if (std::memcmp(rec.a->values[th], rec.a->registers[th], sizeof rec.a->values[th]) != 0) {
      fail(
          "warpgroup %u: thread %u wrote A registers of a warpgroup MMA in flight, before the "
          "wgmma.wait_group that covers it",
          index, index * kWarpgroupSize + th);
    }
  }
}

bool same_chain(const MmaRecord& x, const MmaRecord& y) {
  return (x.code & ~kMmaAccumulate) == (y.code & ~kMmaAccumulate) &&
         x.accumulators == y.accumulators;
}

void run_mmas(const Block& blk, unsigned index, Warpgroup& wg, const MmaRecord* records,
              std::size_t count) {
  std::size_t i = 0;
  while (i < count) {
    std::size_t j = i + 1;
    while (j < count && same_chain(records[i], records[j])) ++j;
    for (std::size_t r = i; r < j; ++r) {
      check_a_registers(index, records[r]);
      if (blk.race) check_operands_unchanged(blk, index, records[r]);
    }
    InFlightAccumulators& regs = wg.accumulators[records[i].accumulators];
    form(records[i].code).run_chain(blk, records + i, j - i, regs);
    regs.refs -= static_cast<int>(j - i);
    if (regs.refs == 0) retire_accumulators(index, regs);
    i = j;
  }
}

// The in-flight entry of the accumulators `d` of the issuing thread `lane`: the one of the
// MMAs already in flight on them, else a free one.
std::uint32_t accumulators_for(Warpgroup& wg, unsigned lane, float* d, const MmaForm& f) {
  std::uint32_t free = static_cast<std::uint32_t>(wg.accumulators.size());
  for (std::uint32_t i = 0; i < wg.accumulators.size(); ++i) {
    const InFlightAccumulators& regs = wg.accumulators[i];
    if (regs.refs > 0 && regs.d[lane] == d) return i;
    if (regs.refs == 0 && free == wg.accumulators.size()) free = i;
  }
  if (free == wg.accumulators.size()) wg.accumulators.emplace_back();
  InFlightAccumulators& regs = wg.accumulators[free];
  std::fill(std::begin(regs.d), std::end(regs.d), nullptr);
  regs.count = f.accumulators;
  regs.map = f.accumulator_map();
  regs.tile.resize(std::size_t{kWarpgroupSize} * static_cast<std::size_t>(f.accumulators));
  return free;
}

bool overlaps(const void* p, std::size_t bytes, const void* q, std::size_t q_bytes) {
  const auto* a = static_cast<const unsigned char*>(p);
  const auto* b = static_cast<const unsigned char*>(q);
  return a < b + q_bytes && b < a + bytes;
}

std::string describe(std::uint32_t code, std::uint64_t op0, std::uint64_t op1) {
  char buf[200];
  switch (code & kOpMask) {
    case kOpFence: return "wgmma.fence";
    case kOpCommit: return "wgmma.commit_group";
    case kOpWait:
      std::snprintf(buf, sizeof buf, "wgmma.wait_group %llu", static_cast<unsigned long long>(op0));
      return buf;
    default: {
      const MmaForm& f = form(code);
      const char* b_major = code & kMmaBMajorMN ? "MN" : "K";
      const int scale_d = code & kMmaAccumulate ? 1 : 0;
      if (f.register_a) {
        std::snprintf(buf, sizeof buf,
                      "wgmma m64n%dk16 (%s, A in registers, B %s-major, descriptor b 0x%016llx, "
                      "scale-d %d)",
                      f.n, f.type, b_major, static_cast<unsigned long long>(op1), scale_d);
      } else {
        std::snprintf(buf, sizeof buf,
                      "wgmma m64n%dk16 (%s, A %s-major, B %s-major, descriptors a 0x%016llx "
                      "b 0x%016llx, scale-d %d)",
                      f.n, f.type, code & kMmaAMajorMN ? "MN" : "K", b_major,
                      static_cast<unsigned long long>(op0), static_cast<unsigned long long>(op1),
                      scale_d);
      }
      return buf;
    }
  }
}

struct Issued {
  Warpgroup& wg;
  WarpgroupOp& op;
  unsigned index;  // the warpgroup
  unsigned lane;   // the thread within it
  bool first;      // this thread wrote the log entry
};

// Matches the current thread's next warpgroup instruction against the warpgroup's log; the
// first thread to get there writes the entry the others are held to.
Issued issue(std::uint32_t code, std::uint64_t op0, std::uint64_t op1) {
  Block& b = current_block();
  const Thread& t = current_thread();
  const unsigned index = t.linear / kWarpgroupSize;
  const unsigned lane = t.linear % kWarpgroupSize;
  if ((index + 1) * kWarpgroupSize > b.num_threads) {
    fail("warpgroup %u: %s needs all %d threads of the warpgroup; the block has %u threads", index,
         describe(code, op0, op1).c_str(), kWarpgroupSize, b.num_threads);
  }
  Warpgroup& wg = instructions_of(b).warpgroups[index];
  const std::uint32_t pos = wg.position[lane]++;
  if (pos == wg.log.size()) {
    if (wg.exited > 0) {
      fail(
          "warpgroup %u: %s is reached by only part of its warpgroup; %u of its threads have "
          "exited",
          index, describe(code, op0, op1).c_str(), wg.exited);
    }
    wg.log.push_back({code, {op0, op1}, 0, t.linear});
    return {wg, wg.log.back(), index, lane, true};
  }
  WarpgroupOp& op = wg.log[pos];
  if (op.code != code || op.operands[0] != op0 || op.operands[1] != op1) {
    fail("warpgroup %u: thread %u issues %s where thread %u issued %s", index, t.linear,
         describe(code, op0, op1).c_str(), op.issuer,
         describe(op.code, op.operands[0], op.operands[1]).c_str());
  }
  return {wg, op, index, lane, false};
}

}  // namespace

void reset_warpgroups(InstructionState& s) {
  for (Warpgroup& wg : s.warpgroups) {
    wg.log.clear();
    std::fill(std::begin(wg.position), std::end(wg.position), 0u);
    wg.mmas.clear();
    wg.accumulators.clear();
    wg.a_in_flight.clear();
    wg.arrived = 0;
    wg.exited = 0;
    wg.fenced = false;
  }
}

unsigned warpgroup_wait_arrivals(const Block& b, int warpgroup) {
  return instructions_of(b).warpgroups[warpgroup].arrived;
}

void warpgroup_thread_exit(const Thread& t) {
  Warpgroup& wg = instructions_of(current_block()).warpgroups[t.linear / kWarpgroupSize];
  ++wg.exited;
  if (wg.position[t.linear % kWarpgroupSize] < wg.log.size()) {
    fail(
        "warpgroup %u: a warpgroup MMA instruction is reached by only part of its warpgroup; "
        "thread %u has exited before it",
        t.linear / kWarpgroupSize, t.linear);
  }
}

void warpgroup_fence() {
  const Issued is = issue(kOpFence, 0, 0);
  if (is.first) is.wg.fenced = true;
}

void warpgroup_mma(std::uint32_t code, std::uint64_t desc_a, std::uint64_t desc_b,
                   const std::uint32_t* a, float* d, const Site& site) {
  const Issued is = issue(code, desc_a, desc_b);
  Warpgroup& wg = is.wg;
  const MmaForm& f = form(code);
  const int count = f.accumulators;
  if (is.first) {
    if (!wg.fenced) {
      fail("warpgroup %u: %s without a wgmma.fence since the warpgroup's last wait", is.index,
           describe(code, desc_a, desc_b).c_str());
    }
    is.op.mma = static_cast<std::uint32_t>(wg.mmas.size());
    const std::uint32_t accumulators = accumulators_for(wg, is.lane, d, f);
    ++wg.accumulators[accumulators].refs;
    MmaRecord& rec = wg.mmas.issue();
    rec.code = code;
    rec.desc_a = desc_a;
    rec.desc_b = desc_b;
    rec.accumulators = accumulators;
    rec.issuer = current_thread().linear;
    rec.site = site;
    if (f.register_a) {
      if (wg.spare_a.empty()) {
        rec.a = std::make_unique<RegisterA>();
      } else {
        rec.a = std::move(wg.spare_a.back());
        wg.spare_a.pop_back();
      }
      std::fill(std::begin(rec.a->registers), std::end(rec.a->registers), nullptr);
      wg.a_in_flight.push_back(rec.a.get());
    }
  }
  MmaRecord& rec = wg.mmas[is.op.mma];
  InFlightAccumulators& regs = wg.accumulators[rec.accumulators];
  if (regs.d[is.lane] != d) {
    if (regs.d[is.lane] != nullptr) {
      fail(
          "warpgroup %u: thread %u chains an MMA onto accumulators at %p where its earlier MMA "
          "in flight used %p",
          is.index, current_thread().linear, static_cast<void*>(d),
          static_cast<void*>(regs.d[is.lane]));
    }
    regs.d[is.lane] = d;
    if (code & kMmaAccumulate) {
      const std::uint32_t* map = regs.map + is.lane * count;
      for (int v = 0; v < count; ++v) regs.tile[map[v]] = d[v];
    }
    for (int v = 0; v < count; ++v) std::memcpy(d + v, &kInFlightPattern, sizeof(float));
  }
  if (a) {
    std::memcpy(rec.a->values[is.lane], a, sizeof rec.a->values[is.lane]);
    rec.a->registers[is.lane] = a;
  }
  Block& b = current_block();
  const bool last_issue = ++is.op.issued == static_cast<std::uint32_t>(kWarpgroupSize);
  // A copy that no barrier orders before the MMA is a race, reported with both sides first.
  if (last_issue && b.race) {
    operand_chunks(b, rec, rec.chunks);
    rec.reads =
        b.race->mma_issue(is.index, is.op.issuer, rec.chunks.data(), rec.chunks.size(), site);
    rec.operand_digest = digest(b, rec.chunks);
  }
  check_fenced_at_issue(b, rec, last_issue);
  // Exploring, the other warpgroup may run while the MMA is in flight.
  if (explore_chance(b, 4)) yield_now();
}

void fence_operand(const void* registers, std::size_t bytes) {
  Block& b = current_block();
  const Thread& t = current_thread();
  const unsigned index = t.linear / kWarpgroupSize;
  if ((index + 1) * kWarpgroupSize > b.num_threads) return;
  const unsigned lane = t.linear % kWarpgroupSize;
  const Warpgroup& wg = instructions_of(b).warpgroups[index];
  for (const InFlightAccumulators& regs : wg.accumulators) {
    if (regs.refs > 0 && regs.d[lane] != nullptr &&
        overlaps(registers, bytes, regs.d[lane],
                 sizeof(float) * static_cast<std::size_t>(regs.count))) {
      fail(
          "warpgroup %u: thread %u fences (uses) accumulator registers of a warpgroup MMA in "
          "flight, before the wgmma.wait_group that covers it",
          index, t.linear);
    }
  }
  for (const RegisterA* a : wg.a_in_flight) {
    if (a->registers[lane] != nullptr &&
        overlaps(registers, bytes, a->registers[lane], sizeof a->values[lane])) {
      fail(
          "warpgroup %u: thread %u fences (uses) A registers of a warpgroup MMA in flight, "
          "before the wgmma.wait_group that covers it",
          index, t.linear);
    }
  }
}

void warpgroup_commit() {
  const Issued is = issue(kOpCommit, 0, 0);
  if (is.first) is.wg.mmas.commit();
}

void warpgroup_wait(int pending) {
  const Issued is = issue(kOpWait, static_cast<std::uint64_t>(pending), 0);
  Warpgroup& wg = is.wg;
  if (++wg.arrived < static_cast<unsigned>(kWarpgroupSize)) {
    wait(WaitKind::warpgroup_collective, static_cast<int>(is.index));
    return;
  }
  // The whole warpgroup is here: run every group the wait covers, oldest first. Exploring, the
  // other warpgroup may run first.
  Block& b = current_block();
  while (explore_chance(b, 2)) yield_now();
  wg.mmas.complete(static_cast<std::uint32_t>(pending), [&](MmaRecord* mmas, std::size_t n) {
    run_mmas(b, is.index, wg, mmas, n);
    for (std::size_t r = 0; r < n; ++r) {
      if (!mmas[r].a) continue;
      wg.a_in_flight.erase(
          std::find(wg.a_in_flight.begin(), wg.a_in_flight.end(), mmas[r].a.get()));
      wg.spare_a.push_back(std::move(mmas[r].a));
    }
    if (!b.race) return;
    const std::uint32_t meeting = b.race->meeting(is.index);
    for (std::size_t r = 0; r < n; ++r) b.race->mma_done(meeting, mmas[r].reads);
  });
  wg.log.clear();
  std::fill(std::begin(wg.position), std::end(wg.position), 0u);
  wg.arrived = 0;
  wg.fenced = false;
  const Thread& me = current_thread();
  for (int l = 0; l < kWarpgroupSize; ++l) {
    Thread& other = b.threads[is.index * kWarpgroupSize + l];
    if (&other != &me) wake(other);
  }
}

}  // namespace vexel::emu
