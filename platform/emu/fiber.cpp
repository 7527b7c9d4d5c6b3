#include "platform/emu/fiber.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/emu/engine.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// Register-only fiber switch. glibc's swapcontext makes a signal-mask system call on every
// switch; the engine switches at every barrier and shuffle, so it saves only what the ABI
// makes callee-saved: rbx, rbp, r12-r15, the stack pointer, MXCSR and the x87 control word.
// Loading MXCSR and the control word is microcoded and slow, and every fiber starts with the
// scheduler's state, so each is loaded only when it differs from the state being left.
extern "C" void vexel_emu_switch(void** save_sp, void* load_sp);
extern "C" void vexel_emu_fiber_start();
asm(R"(
  .text
  .globl vexel_emu_switch
  .hidden vexel_emu_switch
  .type vexel_emu_switch,@function
vexel_emu_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $16, %rsp
  stmxcsr 8(%rsp)
  fnstcw (%rsp)
  movq %rsp, (%rdi)
  movl 8(%rsp), %eax
  movzwl (%rsp), %ecx
  movq %rsi, %rsp
  cmpl 8(%rsp), %eax
  je 1f
  ldmxcsr 8(%rsp)
1:
  cmpw (%rsp), %cx
  je 2f
  fldcw (%rsp)
2:
  addq $16, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size vexel_emu_switch, .-vexel_emu_switch

  .globl vexel_emu_fiber_start
  .hidden vexel_emu_fiber_start
  .type vexel_emu_fiber_start,@function
vexel_emu_fiber_start:
  movq %r13, %rdi
  callq *%r12
  ud2
  .size vexel_emu_fiber_start, .-vexel_emu_fiber_start
)");

namespace vexel::emu {
namespace {

// A fiber's region (engine.h): the guard page, its stack, the fiber's identity at the stack's
// top, and the rest of the region its colour leaves unused.
constexpr std::size_t kRegionBytes = kFiberRegionBytes;
constexpr std::size_t kGuardBytes = kFiberGuardBytes;
static_assert(sizeof(FiberIdentity) <= kFiberIdentityBytes);

// Fiber stacks of one host thread, reused by every block it runs.
struct StackPool {
  std::vector<unsigned char*> stacks;  // each region's start
  // The region of stack i, aligned to its size: twice the size mapped, the rest given back;
  // null when it cannot be mapped.
  unsigned char* region(unsigned i) {
    while (stacks.size() <= i) {
      void* p = failure_injected(InjectedFailure::stack)
                    ? MAP_FAILED
                    : mmap(nullptr, 2 * kRegionBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      auto* mapped = static_cast<unsigned char*>(p);
      auto* start = reinterpret_cast<unsigned char*>(
          (reinterpret_cast<std::uintptr_t>(mapped) + kRegionBytes - 1) & ~(kRegionBytes - 1));
      if (start > mapped) munmap(mapped, static_cast<std::size_t>(start - mapped));
      const std::size_t tail =
          static_cast<std::size_t>(mapped + 2 * kRegionBytes - start) - kRegionBytes;
      if (tail > 0) munmap(start + kRegionBytes, tail);
      mprotect(start, kGuardBytes, PROT_NONE);  // overflow faults instead of corrupting a neighbour
      stacks.push_back(start);
    }
    return stacks[i];
  }
  // The stack's top, and its lowest byte.
  static unsigned char* top(unsigned char* region) {
    return reinterpret_cast<unsigned char*>(
        fiber_identity_address(reinterpret_cast<std::uintptr_t>(region)));
  }
  static unsigned char* bottom(unsigned char* region) { return region + kGuardBytes; }
  ~StackPool() {
    for (auto* s : stacks) munmap(s, kRegionBytes);
  }
};
thread_local StackPool tl_stacks;

}  // namespace

// AddressSanitizer is told of every switch between stacks (the scheduler's and the fibers'), so
// that it neither takes a switch for a stack overflow nor checks frames against the wrong stack.
#if defined(__SANITIZE_ADDRESS__)
namespace {
thread_local const void* tl_scheduler_stack = nullptr;
thread_local std::size_t tl_scheduler_stack_bytes = 0;
thread_local bool tl_from_scheduler = false;  // the switch under way left the scheduler's stack

void start_switch_to(void** fake_stack, unsigned index) {
  unsigned char* region = tl_stacks.stacks[index];
  __sanitizer_start_switch_fiber(
      fake_stack, StackPool::bottom(region),
      static_cast<std::size_t>(StackPool::top(region) - StackPool::bottom(region)));
}

// On a fiber stack, after any switch to it: a fiber may be resumed by the scheduler or by
// another fiber, and only the scheduler's stack is remembered, as the way back.
void finish_switch_on_fiber(void* fake_stack) {
  const void* from = nullptr;
  std::size_t from_bytes = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &from, &from_bytes);
  if (tl_from_scheduler) {
    tl_scheduler_stack = from;
    tl_scheduler_stack_bytes = from_bytes;
    tl_from_scheduler = false;
  }
}
}  // namespace

void resume_fiber(void** scheduler_sp, void* fiber_sp, unsigned index) {
  void* fake_stack = nullptr;
  start_switch_to(&fake_stack, index);
  tl_from_scheduler = true;
  vexel_emu_switch(scheduler_sp, fiber_sp);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
}

void fiber_entered() { finish_switch_on_fiber(nullptr); }

void return_to_scheduler(void** fiber_sp, void* scheduler_sp, bool finished) {
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(finished ? nullptr : &fake_stack, tl_scheduler_stack,
                                 tl_scheduler_stack_bytes);
  vexel_emu_switch(fiber_sp, scheduler_sp);
  finish_switch_on_fiber(fake_stack);
}

void switch_fiber(void** fiber_sp, void* next_sp, unsigned next_index, bool finished) {
  void* fake_stack = nullptr;
  start_switch_to(finished ? nullptr : &fake_stack, next_index);
  vexel_emu_switch(fiber_sp, next_sp);
  finish_switch_on_fiber(fake_stack);
}

namespace {
// A fiber that exits or is abandoned by a trap never returns from its frames: their redzones
// must not poison the frames of the next fiber on the same stack.
void reuse_stack(unsigned char* region) {
  __asan_unpoison_memory_region(
      StackPool::bottom(region),
      static_cast<std::size_t>(StackPool::top(region) - StackPool::bottom(region)));
}
}  // namespace
#else
void resume_fiber(void** scheduler_sp, void* fiber_sp, unsigned) {
  vexel_emu_switch(scheduler_sp, fiber_sp);
}
void fiber_entered() {}
void return_to_scheduler(void** fiber_sp, void* scheduler_sp, bool) {
  vexel_emu_switch(fiber_sp, scheduler_sp);
}
void switch_fiber(void** fiber_sp, void* next_sp, unsigned, bool) {
  vexel_emu_switch(fiber_sp, next_sp);
}
namespace {
void reuse_stack(unsigned char*) {}
}  // namespace
#endif

void* start_fiber(unsigned index, void (*entry)(void*), void* arg, const FiberIdentity& who) {
  unsigned char* region = tl_stacks.region(index);
  if (region == nullptr) return nullptr;
  unsigned char* stack = StackPool::top(region);
  reuse_stack(region);
  *reinterpret_cast<FiberIdentity*>(stack) = who;
  unsigned mxcsr;
  unsigned short fpu_cw;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpu_cw));
  // Initial frame as vexel_emu_switch pops it: fpu cw, mxcsr, r15..r12, rbx, rbp, return
  // address; the entry sees a 16-byte aligned stack as the ABI wants.
  auto* top = reinterpret_cast<std::uint64_t*>(stack) - 2;
  std::uint64_t* sp = top - 9;
  sp[0] = fpu_cw;
  sp[1] = mxcsr;
  sp[2] = sp[3] = 0;                               // r15, r14
  sp[4] = reinterpret_cast<std::uint64_t>(arg);    // r13: argument
  sp[5] = reinterpret_cast<std::uint64_t>(entry);  // r12: entry
  sp[6] = sp[7] = 0;                               // rbx, rbp
  sp[8] = reinterpret_cast<std::uint64_t>(&vexel_emu_fiber_start);
  return sp;
}

bool on_fiber_guard_page(const void* address) {
  const auto* a = static_cast<const unsigned char*>(address);
  for (const unsigned char* s : tl_stacks.stacks) {
    if (a >= s && a < s + kGuardBytes) return true;
  }
  return false;
}

}  // namespace vexel::emu
