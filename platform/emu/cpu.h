// What the host CPU offers beyond the x86-64 baseline. Hot loops of the emulated device are
// compiled twice, for the baseline and with __attribute__((target("avx2"))), and take the AVX2
// form where this says the CPU has it; the two forms compute the same results.
#pragma once

namespace vexel::emu {

inline bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

}  // namespace vexel::emu
