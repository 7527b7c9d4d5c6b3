#include "platform/emu/engine.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

// Register-only fiber switch. glibc's swapcontext makes a signal-mask system call on every
// switch; the engine switches at every barrier and shuffle, so it saves only what the ABI
// makes callee-saved: rbx, rbp, r12-r15, the stack pointer, MXCSR and the x87 control word.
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
  movq %rsi, %rsp
  fldcw (%rsp)
  ldmxcsr 8(%rsp)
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

constexpr std::size_t kStackBytes = 256 * 1024;
constexpr std::size_t kGuardBytes = 4096;
constexpr int kDeadlockExitStatus = 3;
constexpr int kMaxHostThreads = 256;

thread_local Block* tl_block = nullptr;
thread_local Thread* tl_thread = nullptr;
thread_local bool tl_in_fiber = false;  // kernel code runs on this host thread right now
thread_local const Kernel* tl_kernel = nullptr;
thread_local const char* tl_kernel_name = "";  // of the grid this host thread runs

// Fiber stacks of one host thread, reused by every block it runs.
struct StackPool {
  std::vector<unsigned char*> stacks;
  unsigned char* get(unsigned i) {
    while (stacks.size() <= i) {
      void* p = mmap(nullptr, kStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) {
        std::fprintf(stderr, "vexel emulator: cannot map a fiber stack\n");
        std::abort();
      }
      mprotect(p, kGuardBytes, PROT_NONE);  // overflow faults instead of corrupting a neighbour
      stacks.push_back(static_cast<unsigned char*>(p));
    }
    return stacks[i] + kGuardBytes + kStackBytes;
  }
  ~StackPool() {
    for (auto* s : stacks) munmap(s, kStackBytes + kGuardBytes);
  }
};
thread_local StackPool tl_stacks;

// The block's shared window: dynamic shared memory, 1024-byte aligned as the swizzled
// tile layouts need.
struct SharedWindow {
  unsigned char* data = nullptr;
  std::size_t bytes = 0;
  unsigned char* get(std::size_t n) {
    if (n > bytes) {
      std::free(data);
      bytes = (n + 4095) & ~std::size_t{4095};
      data = static_cast<unsigned char*>(std::aligned_alloc(4096, bytes));
    }
    return data;
  }
  ~SharedWindow() { std::free(data); }
};
thread_local SharedWindow tl_window;

// A kernel's name for reports: its symbol, demangled, when the loader knows it.
std::string kernel_name(const void* entry) {
  Dl_info info{};
  if (entry != nullptr && dladdr(entry, &info) != 0 && info.dli_sname != nullptr) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "at %p", entry);
  return buf;
}

// AddressSanitizer is told of every switch between the scheduler's stack and a fiber stack, so
// that it neither takes a switch for a stack overflow nor checks frames against the wrong stack.
#if defined(__SANITIZE_ADDRESS__)
thread_local const void* tl_scheduler_stack = nullptr;
thread_local std::size_t tl_scheduler_stack_bytes = 0;

void switch_to_fiber(void** save_sp, void* load_sp, const unsigned char* stack_top) {
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack_top - kStackBytes, kStackBytes);
  vexel_emu_switch(save_sp, load_sp);
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
}

// On a fiber stack, just switched to from the scheduler.
void fiber_entered() {
  __sanitizer_finish_switch_fiber(nullptr, &tl_scheduler_stack, &tl_scheduler_stack_bytes);
}

// A fiber that exits or is abandoned by a trap never returns from its frames: their redzones
// must not poison the frames of the next fiber on the same stack.
void reuse_stack(unsigned char* top) {
  __asan_unpoison_memory_region(top - kStackBytes, kStackBytes);
}

void switch_to_scheduler(Thread& t) {
  void* fake_stack = nullptr;
  // An exited thread's stack is never resumed.
  __sanitizer_start_switch_fiber(t.exited ? nullptr : &fake_stack, tl_scheduler_stack,
                                 tl_scheduler_stack_bytes);
  vexel_emu_switch(&t.sp, tl_block->scheduler_sp);
  __sanitizer_finish_switch_fiber(fake_stack, &tl_scheduler_stack, &tl_scheduler_stack_bytes);
}
#else
void switch_to_fiber(void** save_sp, void* load_sp, const unsigned char*) {
  vexel_emu_switch(save_sp, load_sp);
}
void fiber_entered() {}
void reuse_stack(unsigned char*) {}
void switch_to_scheduler(Thread& t) { vexel_emu_switch(&t.sp, tl_block->scheduler_sp); }
#endif

void release_barrier(Block& b, int id) {
  for (unsigned i = 0; i < b.num_threads; ++i) {
    Thread& t = b.threads[i];
    if (t.wait == WaitKind::barrier && t.wait_id == id) {
      if (b.race) b.race->acquire(i, id);
      wake(t);
    }
  }
  if (b.race) b.race->clear(id);
  b.barriers[id].arrived = 0;
}

void check_warp_meeting(Block& b, unsigned warp) {
  const WarpMeeting& m = b.warps[warp];
  if (m.arrived == 0) return;
  for (int lane = 0; lane < kWarpSize; ++lane) {
    if (!(m.members >> lane & 1u)) continue;
    const unsigned tid = warp * kWarpSize + lane;
    if (tid >= b.num_threads || b.threads[tid].exited) {
      fail(
          "warp %u: a warp collective (member mask 0x%08x) is reached by only part of its warp; "
          "lane %d has exited or does not exist",
          warp, m.members, lane);
    }
  }
}

void thread_exit() {
  Block& b = *tl_block;
  Thread& t = *tl_thread;
  t.exited = true;
  t.runnable = false;
  --b.live;
  // Exited threads no longer hold up the block barrier.
  if (b.barriers[0].arrived > 0 && b.barriers[0].arrived >= b.live) release_barrier(b, 0);
  check_warp_meeting(b, t.linear / kWarpSize);
  // Copies in flight still land; the hardware completes them after the thread is gone.
  land_async_copies(t, UINT32_MAX);
  Warpgroup& wg = b.warpgroups[t.linear / kWarpgroupSize];
  ++wg.exited;
  if (wg.position[t.linear % kWarpgroupSize] < wg.log.size()) {
    fail(
        "warpgroup %u: a warpgroup MMA instruction is reached by only part of its warpgroup; "
        "thread %u has exited before it",
        t.linear / kWarpgroupSize, t.linear);
  }
  switch_to_scheduler(t);
  __builtin_unreachable();
}

void fiber_main(void* arg) {
  (void)arg;
  fiber_entered();
  tl_kernel->invoke(tl_kernel->kernel, tl_kernel->params);
  thread_exit();
}

std::string describe_wait(const Block& b, const Thread& t) {
  char buf[160];
  switch (t.wait) {
    case WaitKind::barrier:
      if (t.wait_id == 0 && b.barriers[0].expected == 0) {
        std::snprintf(buf, sizeof buf, "block barrier (%u of %u live threads arrived)",
                      b.barriers[0].arrived, b.live);
      } else {
        std::snprintf(buf, sizeof buf, "barrier %d (%u of %u threads arrived)", t.wait_id,
                      b.barriers[t.wait_id].arrived, b.barriers[t.wait_id].expected);
      }
      break;
    case WaitKind::warp_collective: {
      const WarpMeeting& m = b.warps[t.linear / kWarpSize];
      const char* names[] = {"?",
                             "warp barrier",
                             "warp shuffle (xor)",
                             "warp shuffle (indexed)",
                             "matrix store",
                             "named barrier (its warp)"};
      constexpr int kNames = sizeof names / sizeof names[0];
      std::snprintf(buf, sizeof buf, "%s (member mask 0x%08x, arrived 0x%08x)",
                    names[t.wait_id < kNames ? t.wait_id : 0], m.members, m.arrived);
      break;
    }
    case WaitKind::warpgroup_collective:
      std::snprintf(buf, sizeof buf,
                    "warpgroup MMA wait in warpgroup %d (%u of %d threads arrived)", t.wait_id,
                    b.warpgroups[t.wait_id].arrived, kWarpgroupSize);
      break;
    case WaitKind::instruction:
      std::snprintf(buf, sizeof buf, "%s", t.wait_what ? t.wait_what : "instruction");
      break;
    default: std::snprintf(buf, sizeof buf, "nothing");
  }
  return buf;
}

[[noreturn]] void report_deadlock(const Block& b) {
  // Blocks on other host threads may deadlock at the same moment: one report ends the process,
  // the others wait here for it instead of interleaving their lines with it.
  static std::mutex report_mutex;
  report_mutex.lock();
  std::fflush(stdout);
  std::fprintf(stderr,
               "vexel emulator: deadlock in block (%u,%u,%u): every live thread waits and none "
               "can go on\n",
               b.idx.x, b.idx.y, b.idx.z);
  unsigned i = 0;
  while (i < b.num_threads) {
    if (b.threads[i].exited) {
      ++i;
      continue;
    }
    const std::string what = describe_wait(b, b.threads[i]);
    unsigned j = i + 1;
    while (j < b.num_threads && !b.threads[j].exited && describe_wait(b, b.threads[j]) == what) ++j;
    if (j - i == 1) {
      std::fprintf(stderr, "  thread %u waits on %s\n", i, what.c_str());
    } else {
      std::fprintf(stderr, "  threads %u-%u wait on %s\n", i, j - 1, what.c_str());
    }
    i = j;
  }
  std::fprintf(stderr, "  kernel %s\n", tl_kernel_name);
  if (b.explore) {
    std::fprintf(stderr, "  schedule seed %llu\n", static_cast<unsigned long long>(b.seed));
  }
  std::fflush(stderr);
  std::_Exit(kDeadlockExitStatus);
}

// A kernel's access to unmapped memory faults the host thread. On the GPU it ends the launch
// with an error the next synchronising call reports; so here the faulting block is aborted
// like a trap and the grid fails. Faults outside kernel code go to the handler that was there
// before.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS};
struct sigaction g_previous_actions[2];
constexpr std::size_t kAltStackBytes = 64 * 1024;

bool on_guard_page(const void* address) {
  const auto* a = static_cast<const unsigned char*>(address);
  for (const unsigned char* s : tl_stacks.stacks) {
    if (a >= s && a < s + kGuardBytes) return true;
  }
  return false;
}

void on_memory_fault(int signal, siginfo_t* info, void*) {
  if (!tl_in_fiber || tl_block == nullptr || tl_block->aborted) {
    // Not ours: put the previous handler back; the access faults again and reaches it.
    const int index = signal == SIGSEGV ? 0 : 1;
    sigaction(signal, &g_previous_actions[index], nullptr);
    return;
  }
  Block& b = *tl_block;
  char msg[256];
  const int n =
      std::snprintf(msg, sizeof msg,
                    "vexel emulator: %s at address %p (kernel %s, block (%u,%u,%u), "
                    "thread %u)\n",
                    on_guard_page(info->si_addr) ? "fiber stack overflow" : "illegal memory access",
                    info->si_addr, tl_kernel_name, b.idx.x, b.idx.y, b.idx.z, tl_thread->linear);
  if (n > 0) (void)!write(STDERR_FILENO, msg, static_cast<std::size_t>(n));
  b.aborted = true;
  b.illegal_address = true;
  tl_in_fiber = false;
  // Leaves the handler for good: the faulting thread is never resumed. SA_NODEFER keeps the
  // signal unblocked, so a later fault is caught again.
  switch_to_scheduler(*tl_thread);
}

void install_fault_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action{};
    action.sa_sigaction = &on_memory_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 2; ++i) sigaction(kFaultSignals[i], &action, &g_previous_actions[i]);
  });
}

// The handler must not run on a fiber stack that has just overflowed.
void ensure_alternate_signal_stack() {
  static thread_local bool installed = false;
  if (installed) return;
  stack_t stack{};
  stack.ss_sp =
      mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack.ss_sp == MAP_FAILED) return;  // faults then end the process as before
  stack.ss_size = kAltStackBytes;
  installed = sigaltstack(&stack, nullptr) == 0;
}

// What a launch asks of its blocks beyond running them.
struct Checks {
  bool race = false;
  bool explore = false;
  std::uint64_t seed = 0;
};

std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Runs one block to completion, to a trap or to a memory fault.
GridOutcome run_block(const Kernel& kernel, Index3 idx, Dim3 grid, Dim3 dim, std::size_t dyn_smem,
                      const Checks& checks) {
  static thread_local RaceCheck race;
  static thread_local std::vector<unsigned> order;
  static thread_local std::vector<Thread> threads;
  static thread_local Block* block_storage = new Block;
  Block& b = *block_storage;
  // The warpgroups' MMA records are large; their buffers outlive the block so that the next
  // block does not allocate (and fault in) them again.
  std::vector<MmaRecord> records[kMaxWarpgroups];
  for (int w = 0; w < kMaxWarpgroups; ++w) records[w].swap(b.warpgroups[w].mmas);
  b = Block{};
  for (int w = 0; w < kMaxWarpgroups; ++w) {
    records[w].clear();
    b.warpgroups[w].mmas.swap(records[w]);
  }
  b.idx = idx;
  b.grid = grid;
  b.dim = dim;
  b.num_threads = dim.x * dim.y * dim.z;
  b.live = b.num_threads;
  threads.assign(b.num_threads, Thread{});
  b.threads = threads.data();
  b.dynamic_shared_bytes = dyn_smem;
  b.shared_window = tl_window.get(dyn_smem > 0 ? dyn_smem : 1);
  // Shared memory starts with the previous block's leftovers on the GPU; all ones bytes make
  // a read before write show up as NaN.
  std::memset(b.shared_window, 0xff, dyn_smem);
  // Only the dynamic shared window is watched; a kernel without one has nothing to check.
  if (checks.race && dyn_smem > 0) {
    race.reset(b.num_threads, (b.num_threads + kWarpgroupSize - 1) / kWarpgroupSize, dyn_smem);
    b.race = &race;
  }
  b.explore = checks.explore;
  b.seed = checks.seed;
  b.rng = mix(checks.seed ^ mix((std::uint64_t{idx.z} * grid.y + idx.y) * grid.x + idx.x));
  order.resize(b.num_threads);
  for (unsigned i = 0; i < b.num_threads; ++i) order[i] = i;

  unsigned mxcsr;
  unsigned short fpu_cw;
  asm volatile("stmxcsr %0" : "=m"(mxcsr));
  asm volatile("fnstcw %0" : "=m"(fpu_cw));
  for (unsigned i = 0; i < b.num_threads; ++i) {
    Thread& t = threads[i];
    t.linear = i;
    t.idx = {i % dim.x, (i / dim.x) % dim.y, i / (dim.x * dim.y)};
    reuse_stack(tl_stacks.get(i));
    // Initial frame as vexel_emu_switch pops it: fpu cw, mxcsr, r15..r12, rbx, rbp, return
    // address; the entry sees a 16-byte aligned stack as the ABI wants.
    auto* top = reinterpret_cast<std::uint64_t*>(tl_stacks.get(i)) - 2;
    std::uint64_t* sp = top - 9;
    sp[0] = fpu_cw;
    sp[1] = mxcsr;
    sp[2] = sp[3] = 0;                                     // r15, r14
    sp[4] = reinterpret_cast<std::uint64_t>(&t);           // r13: argument
    sp[5] = reinterpret_cast<std::uint64_t>(&fiber_main);  // r12: entry
    sp[6] = sp[7] = 0;                                     // rbx, rbp
    sp[8] = reinterpret_cast<std::uint64_t>(&vexel_emu_fiber_start);
    t.sp = sp;
  }

  ensure_alternate_signal_stack();
  tl_block = &b;
  tl_kernel = &kernel;
  while (b.live > 0) {
    bool progressed = false;
    // Exploring, each round runs the ready threads in another order.
    if (b.explore) {
      for (unsigned i = b.num_threads; i > 1; --i) {
        std::swap(order[i - 1], order[next_random(b) % i]);
      }
    }
    for (unsigned i : order) {
      Thread& t = threads[i];
      if (!t.runnable) continue;
      progressed = true;
      tl_thread = &t;
      tl_in_fiber = true;
      switch_to_fiber(&b.scheduler_sp, t.sp, tl_stacks.get(i));
      tl_in_fiber = false;
      if (b.aborted) break;
    }
    if (b.aborted) break;
    if (!progressed && b.live > 0) report_deadlock(b);
  }
  tl_block = nullptr;
  tl_thread = nullptr;
  if (!b.aborted) return GridOutcome::completed;
  return b.illegal_address ? GridOutcome::illegal_address : GridOutcome::trapped;
}

}  // namespace
}  // namespace vexel::emu

// PyTorch's intra-op thread count, when the process has PyTorch loaded: the emulated device
// shares the CPU with it.
namespace at {
__attribute__((weak)) int get_num_threads();
}  // namespace at

namespace vexel::emu {
namespace {

// Host threads a grid runs on: VEXEL_EMU_THREADS, else PyTorch's thread count, else the CPUs
// the process may run on.
unsigned host_threads() {
  if (const char* env = std::getenv("VEXEL_EMU_THREADS"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(env, &end, 10);
    if (errno != 0 || *end != '\0' || n < 1 || n > kMaxHostThreads) {
      throw std::invalid_argument("VEXEL_EMU_THREADS must be an integer from 1 to " +
                                  std::to_string(kMaxHostThreads) + ", got \"" + env + "\"");
    }
    return static_cast<unsigned>(n);
  }
  if (&at::get_num_threads != nullptr) {
    return static_cast<unsigned>(std::clamp(at::get_num_threads(), 1, kMaxHostThreads));
  }
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Host threads that run the blocks of a grid next to the launching thread.
class Pool {
 public:
  static Pool& get() {
    static Pool* pool = new Pool;  // never destroyed: workers may outlive static destructors
    return *pool;
  }

  // Runs `body` on the launching thread and on workers_wanted - 1 helpers, started the first
  // time they are needed.
  template <class F>
  void run(unsigned workers_wanted, F&& body) {
    std::unique_lock<std::mutex> launch_lock(launch_mutex_);
    const unsigned helpers = workers_wanted - 1;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (workers_.size() < helpers) {
        const unsigned index = static_cast<unsigned>(workers_.size());
        workers_.emplace_back([this, index, seen = generation_] { loop(index, seen); });
        workers_.back().detach();
      }
      job_ = body;
      job_helpers_ = helpers;
      pending_ = helpers;
      ++generation_;
    }
    cv_.notify_all();
    body();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  void loop(unsigned index, std::uint64_t seen) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return generation_ != seen; });
        seen = generation_;
        if (index >= job_helpers_) continue;
        job = job_;
      }
      job();
      std::lock_guard<std::mutex> lock(mutex_);
      if (--pending_ == 0) done_.notify_all();
    }
  }

  std::mutex launch_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_, done_;
  std::function<void()> job_;
  unsigned job_helpers_ = 0;
  unsigned pending_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace

Block& current_block() { return *tl_block; }
Thread& current_thread() { return *tl_thread; }

void wait(WaitKind kind, int id, const char* what) {
  Thread& t = *tl_thread;
  t.runnable = false;
  t.wait = kind;
  t.wait_id = id;
  t.wait_what = what;
  switch_to_scheduler(t);
}

void yield_now() { switch_to_scheduler(*tl_thread); }

std::uint64_t next_random(Block& b) {
  b.rng = mix(b.rng);
  return b.rng;
}

void wake(Thread& t) {
  t.runnable = true;
  t.wait = WaitKind::none;
}

namespace {

// Names where the launch failed, then ends the block.
[[noreturn]] void abort_block(const char* what) {
  const Block& b = *tl_block;
  std::fflush(stdout);
  // One write, so that blocks failing at once on other host threads do not split the line.
  char seed[64] = "";
  if (b.explore) {
    std::snprintf(seed, sizeof seed, ", schedule seed %llu",
                  static_cast<unsigned long long>(b.seed));
  }
  std::fprintf(stderr, "vexel emulator: %s (kernel %s, block (%u,%u,%u), thread %u%s)\n", what,
               tl_kernel_name, b.idx.x, b.idx.y, b.idx.z, tl_thread->linear, seed);
  std::fflush(stderr);
  tl_block->aborted = true;
  switch_to_scheduler(*tl_thread);
  __builtin_unreachable();
}

}  // namespace

void trap() { abort_block("trap"); }

void fail(const char* format, ...) {
  char msg[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(msg, sizeof msg, format, args);
  va_end(args);
  abort_block(msg);
}

void barrier(int id, unsigned count, bool sync) {
  Block& b = *tl_block;
  if (id < 0 || id >= kNumBarriers) fail("barrier id %d is outside 0..%d", id, kNumBarriers - 1);
  Barrier& bar = b.barriers[id];
  if (bar.arrived == 0) {
    bar.expected = count;
  } else if (bar.expected != count) {
    fail("barrier %d is used with thread counts %u and %u at once", id, bar.expected, count);
  }
  const unsigned needed = count == 0 ? b.live : count;
  const unsigned self = tl_thread->linear;
  if (b.race) b.race->arrive(self, id);
  if (++bar.arrived >= needed) {
    if (sync && b.race) b.race->acquire(self, id);
    release_barrier(b, id);
    return;
  }
  if (sync) wait(WaitKind::barrier, id);
}

void sync_threads() { barrier(0, 0, true); }

namespace {

// The current lane joins its warp's collective meeting, which it opens if it is the first.
WarpMeeting& join_warp_meeting(CollectiveKind kind, std::uint32_t mask) {
  Block& b = *tl_block;
  const unsigned warp = tl_thread->linear / kWarpSize;
  const unsigned lane = tl_thread->linear % kWarpSize;
  if (!(mask >> lane & 1u)) {
    fail("lane %u of warp %u calls a warp collective whose member mask 0x%08x leaves it out", lane,
         warp, mask);
  }
  WarpMeeting& m = b.warps[warp];
  if (m.arrived == 0) {
    m.members = mask;
    m.kind = kind;
    std::fill(std::begin(m.payloads), std::end(m.payloads), nullptr);
  } else if (m.members != mask || m.kind != kind) {
    fail("warp %u: lanes meet at different warp collectives (member masks 0x%08x and 0x%08x)", warp,
         m.members, mask);
  }
  return m;
}

// Records the lane's arrival; true when it completes the meeting, else it waits there.
bool arrive_at_warp_meeting(WarpMeeting& m, CollectiveKind kind) {
  const unsigned warp = tl_thread->linear / kWarpSize;
  m.arrived |= 1u << tl_thread->linear % kWarpSize;
  check_warp_meeting(*tl_block, warp);
  if (m.arrived == m.members) return true;
  wait(WaitKind::warp_collective, kind);
  return false;
}

}  // namespace

std::uint32_t warp_collective(CollectiveKind kind, std::uint32_t mask, std::uint32_t value,
                              int param) {
  Block& b = *tl_block;
  Thread& t = *tl_thread;
  const unsigned warp = t.linear / kWarpSize;
  const unsigned lane = t.linear % kWarpSize;
  WarpMeeting& m = join_warp_meeting(kind, mask);
  m.values[lane] = value;
  m.params[lane] = param;
  if (!arrive_at_warp_meeting(m, kind)) return t.collective_result;
  // The warp barrier orders memory among its members; shuffles only exchange registers.
  if (kind == kSyncWarp && b.race) {
    unsigned members[kWarpSize];
    unsigned count = 0;
    for (unsigned l = 0; l < kWarpSize; ++l) {
      if (m.members >> l & 1u) members[count++] = warp * kWarpSize + l;
    }
    b.race->join_all(members, count);
  }
  for (unsigned l = 0; l < kWarpSize; ++l) {
    if (!(m.members >> l & 1u)) continue;
    unsigned src = l;
    if (kind == kShuffleXor) src = (l ^ static_cast<unsigned>(m.params[l])) % kWarpSize;
    if (kind == kShuffleIndex) src = static_cast<unsigned>(m.params[l]) % kWarpSize;
    // A source outside the member mask gives the lane its own value back.
    if (!(m.members >> src & 1u)) src = l;
    Thread& dst = b.threads[warp * kWarpSize + l];
    dst.collective_result = m.values[src];
    if (&dst != &t) wake(dst);
  }
  m.arrived = 0;
  return t.collective_result;
}

std::uint32_t whole_warp_mask() {
  const Block& b = *tl_block;
  const unsigned first = tl_thread->linear / kWarpSize * kWarpSize;
  const unsigned lanes = std::min<unsigned>(kWarpSize, b.num_threads - first);
  return lanes == kWarpSize ? 0xffffffffu : (1u << lanes) - 1;
}

void warp_collective_run(CollectiveKind kind, std::uint32_t mask, const void* payload,
                         void (*run)(const void* const* payloads, std::uint32_t members)) {
  Block& b = *tl_block;
  Thread& t = *tl_thread;
  const unsigned warp = t.linear / kWarpSize;
  WarpMeeting& m = join_warp_meeting(kind, mask);
  m.payloads[t.linear % kWarpSize] = payload;
  if (!arrive_at_warp_meeting(m, kind)) return;
  run(m.payloads, m.members);
  m.arrived = 0;
  for (unsigned l = 0; l < kWarpSize; ++l) {
    Thread& other = b.threads[warp * kWarpSize + l];
    if ((m.members >> l & 1u) && &other != &t) wake(other);
  }
}

GridOutcome run_grid(const Kernel& kernel, Dim3 grid, Dim3 block,
                     std::size_t dynamic_shared_bytes) {
  const std::uint64_t total = std::uint64_t{grid.x} * grid.y * grid.z;
  Checks checks;
  checks.race = RaceCheck::enabled_by_environment();
  if (const char* seed = std::getenv("VEXEL_EMU_SCHEDULE_SEED"); seed != nullptr && *seed != '\0') {
    // A decimal number is the seed; any other text stands for the seed its bytes hash to.
    char* end = nullptr;
    checks.explore = true;
    checks.seed = std::strtoull(seed, &end, 10);
    if (*end != '\0') checks.seed = std::hash<std::string>{}(seed);
  }
  std::atomic<std::uint64_t> next{0};
  std::atomic<GridOutcome> outcome{GridOutcome::completed};
  install_fault_handlers();
  const std::string name = kernel_name(kernel.kernel);
  auto body = [&] {
    tl_kernel_name = name.c_str();
    for (;;) {
      // A trap or a fault ends the whole grid.
      if (outcome.load(std::memory_order_relaxed) != GridOutcome::completed) return;
      const std::uint64_t i = next.fetch_add(1);
      if (i >= total) return;
      const Index3 idx{static_cast<unsigned>(i % grid.x),
                       static_cast<unsigned>((i / grid.x) % grid.y),
                       static_cast<unsigned>(i / (std::uint64_t{grid.x} * grid.y))};
      const GridOutcome o = run_block(kernel, idx, grid, block, dynamic_shared_bytes, checks);
      if (o != GridOutcome::completed) {
        GridOutcome expected = GridOutcome::completed;
        outcome.compare_exchange_strong(expected, o);
      }
    }
  };
  const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(total, host_threads()));
  if (workers <= 1) {
    body();
  } else {
    Pool::get().run(workers, body);
  }
  return outcome.load();
}

}  // namespace vexel::emu
