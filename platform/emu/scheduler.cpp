// The block scheduler and the host thread pool: a block's threads run as fibers on one host
// thread until every one has exited, and the blocks of a grid are spread over the pool.
#include <cxxabi.h>
#include <dlfcn.h>
#include <sched.h>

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

#include "platform/emu/collectives.h"
#include "platform/emu/fiber.h"
#include "platform/emu/interrupt.h"
#include "platform/emu/memory.h"
#include "platform/emu/scheduler.h"

namespace vexel::emu {

namespace {
// What running_fiber() says on the fiber stacks, for the scheduler's own stack and the fault
// handler's.
thread_local FiberIdentity tl_running;
}  // namespace

namespace {

constexpr int kDeadlockExitStatus = 3;
constexpr int kMaxHostThreads = 256;
constexpr int kPrefetchedStackLines = 8;

thread_local bool tl_in_fiber = false;  // kernel code runs on this host thread right now
thread_local const Kernel* tl_kernel = nullptr;
thread_local const char* tl_kernel_name = "";  // of the grid this host thread runs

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

void switch_to_scheduler(Block& b, Thread& t) {
  return_to_scheduler(&t.sp, b.scheduler_sp, t.exited);
}

// The thread whose turn comes next, or null when the block is over: every thread exited, a
// trap or a fault ended it, or a whole round found nobody runnable (a deadlock, which the
// scheduler reports). Exploring, each round runs the threads in another order.
Thread* next_runnable(Block& b) {
  for (;;) {
    if (b.aborted) return nullptr;
    if (++b.cursor >= b.num_threads) {
      if (b.live == 0 || !b.progressed) return nullptr;
      b.progressed = false;
      b.cursor = 0;
      if (b.explore) {
        for (unsigned i = b.num_threads; i > 1; --i) {
          std::swap(b.order[i - 1], b.order[next_random(b) % i]);
        }
      }
    }
    Thread& t = b.threads[b.order[b.cursor]];
    if (t.runnable) {
      b.progressed = true;
      return &t;
    }
  }
}

// A block's fiber stacks together outgrow the core's cache, so each thread resumes on a cold
// stack: the saved context and the frames above it of the thread whose turn follows are
// fetched while this one runs.
inline void prefetch_turn_after(const Block& b) {
  const unsigned after = b.cursor + 1 < b.num_threads ? b.cursor + 1 : 0;
  const auto* sp = static_cast<const char*>(b.threads[b.order[after]].sp);
  for (int line = 0; line < kPrefetchedStackLines; ++line) __builtin_prefetch(sp + 64 * line);
}

// Hands the host thread from the running thread to the next one in the schedule, straight
// from fiber to fiber; back to the scheduler only when the block is over. A thread that is
// itself the next one goes on without a switch.
void switch_away(Block& b, Thread& t) {
  Thread* next = next_runnable(b);
  if (next == &t) return;
  if (next == nullptr) {
    switch_to_scheduler(b, t);
    return;
  }
  b.running->thread = next;
  prefetch_turn_after(b);
  switch_fiber(&t.sp, next->sp, next->linear, t.exited);
}

void thread_exit() {
  Block& b = current_block();
  Thread& t = current_thread();
  t.exited = true;
  t.runnable = false;
  --b.live;
  // Exited threads no longer hold up the block barrier.
  if (b.barriers[0].arrived > 0 && b.barriers[0].arrived >= b.live) release_barrier(b, 0);
  check_warp_meeting(b, t.linear / kWarpSize);
  instructions_thread_exit(t);
  switch_away(b, t);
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
                    warpgroup_wait_arrivals(b, t.wait_id), kWarpgroupSize);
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

// The leading bytes of the host thread's shared window that hold the all-ones fill, untouched.
struct WindowFill {
  const unsigned char* window = nullptr;
  std::size_t bytes = 0;
};

// Runs one block to completion, to a trap or to a memory fault.
GridOutcome run_block(const Kernel& kernel, Index3 idx, Dim3 grid, Dim3 dim, std::size_t dyn_smem,
                      const Checks& checks) {
  static thread_local RaceCheck tl_race;
  static thread_local std::vector<unsigned> tl_order;
  static thread_local std::vector<Thread> tl_threads;
  static thread_local Block* block_storage = new Block;
  static thread_local WindowFill tl_filled;
  // Each use of a thread-local is a __tls_get_addr call: the loop below holds them by address.
  RaceCheck& race = tl_race;
  std::vector<unsigned>& order = tl_order;
  std::vector<Thread>& threads = tl_threads;
  FiberIdentity& running = tl_running;
  bool& in_fiber = tl_in_fiber;
  WindowFill& filled = tl_filled;
  Block& b = *block_storage;
  b = Block{};
  b.idx = idx;
  b.grid = grid;
  b.dim = dim;
  b.num_threads = dim.x * dim.y * dim.z;
  b.live = b.num_threads;
  threads.assign(b.num_threads, Thread{});
  b.threads = threads.data();
  b.instructions = &start_block_instructions(b.num_threads);
  b.dynamic_shared_bytes = dyn_smem;
  b.shared_window = shared_window(dyn_smem > 0 ? dyn_smem : 1);
  // Shared memory starts with the previous block's leftovers on the GPU; all ones bytes make
  // a read before write show up as NaN. Every way into the window starts from its address,
  // so a block that never asked for it (an empty partition's) left the fill as it was.
  if (filled.window != b.shared_window || filled.bytes < dyn_smem) {
    std::memset(b.shared_window, 0xff, dyn_smem);
    filled = {b.shared_window, dyn_smem};
  }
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
  b.order = order.data();
  // The first turn starts the first round.
  b.cursor = b.num_threads - 1;
  b.progressed = true;
  b.running = &running;

  for (unsigned i = 0; i < b.num_threads; ++i) {
    Thread& t = threads[i];
    t.linear = i;
    t.idx = {i % dim.x, (i / dim.x) % dim.y, i / (dim.x * dim.y)};
    t.sp = start_fiber(i, &fiber_main, &t, FiberIdentity{&b, &t});
    if (t.sp == nullptr) return GridOutcome::out_of_resources;
  }

  ensure_alternate_signal_stack();
  running.block = &b;
  tl_kernel = &kernel;
  // The threads hand the host thread on among themselves; it comes back here at the block's end.
  while (Thread* t = next_runnable(b)) {
    running.thread = t;
    in_fiber = true;
    prefetch_turn_after(b);
    resume_fiber(&b.scheduler_sp, t->sp, t->linear);
    in_fiber = false;
  }
  if (!b.aborted && b.live > 0) report_deadlock(b);
  if (b.window_taken) filled.bytes = 0;
  running.block = nullptr;
  running.thread = nullptr;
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

// The fiber's identity from its stack, not tl_running: these run at every meeting of threads.
void wait(WaitKind kind, int id, const char* what) {
  const FiberIdentity& self = running_fiber();
  Thread& t = *self.thread;
  t.runnable = false;
  t.wait = kind;
  t.wait_id = id;
  t.wait_what = what;
  switch_away(*self.block, t);
}

void yield_now() {
  const FiberIdentity& self = running_fiber();
  switch_away(*self.block, *self.thread);
}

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
  const Block& b = *tl_running.block;
  std::fflush(stdout);
  // One write, so that blocks failing at once on other host threads do not split the line.
  char seed[64] = "";
  if (b.explore) {
    std::snprintf(seed, sizeof seed, ", schedule seed %llu",
                  static_cast<unsigned long long>(b.seed));
  }
  std::fprintf(stderr, "vexel emulator: %s (kernel %s, block (%u,%u,%u), thread %u%s)\n", what,
               tl_kernel_name, b.idx.x, b.idx.y, b.idx.z, tl_running.thread->linear, seed);
  std::fflush(stderr);
  tl_running.block->aborted = true;
  switch_to_scheduler(*tl_running.block, *tl_running.thread);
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

Thread* thread_in_kernel_code() {
  return tl_in_fiber && tl_running.block != nullptr && !tl_running.block->aborted
             ? tl_running.thread
             : nullptr;
}

const Block& block_in_kernel_code() { return *tl_running.block; }

const char* running_kernel_name() { return tl_kernel_name; }

void abandon_faulted_thread() {
  tl_running.block->aborted = true;
  tl_running.block->illegal_address = true;
  tl_in_fiber = false;
  switch_to_scheduler(*tl_running.block, *tl_running.thread);
  __builtin_unreachable();
}

namespace {
std::atomic<std::uint64_t> g_blocks_finished{0};
std::atomic<std::uint64_t> g_blocks_total{0};
}  // namespace

GridProgress grid_progress() {
  const std::uint64_t total = g_blocks_total.load();
  return {std::min(g_blocks_finished.load(), total), total};
}

GridOutcome run_grid(const Kernel& kernel, Dim3 grid, Dim3 block,
                     std::size_t dynamic_shared_bytes) {
  const std::uint64_t total = std::uint64_t{grid.x} * grid.y * grid.z;
  // Every block of the grid counts as finished at its end, whether it ran or not.
  g_blocks_total += total;
  std::atomic<std::uint64_t> finished{0};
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
  InterruptWatch interrupts;
  const std::string name = kernel_name(kernel.kernel);
  auto body = [&] {
    tl_kernel_name = name.c_str();
    for (;;) {
      // A trap or a fault ends the whole grid, and so does a SIGINT (its outcome set below).
      if (interrupts.fired()) return;
      if (outcome.load(std::memory_order_relaxed) != GridOutcome::completed) return;
      const std::uint64_t i = next.fetch_add(1);
      if (i >= total) return;
      const Index3 idx{static_cast<unsigned>(i % grid.x),
                       static_cast<unsigned>((i / grid.x) % grid.y),
                       static_cast<unsigned>(i / (std::uint64_t{grid.x} * grid.y))};
      const GridOutcome o = run_block(kernel, idx, grid, block, dynamic_shared_bytes, checks);
      ++finished;
      ++g_blocks_finished;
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
  // Also after a SIGINT during the last blocks: it went to no other handler.
  if (interrupts.stop()) {
    GridOutcome expected = GridOutcome::completed;
    outcome.compare_exchange_strong(expected, GridOutcome::interrupted);
  }
  g_blocks_finished -= finished.load();
  g_blocks_total -= total;
  return outcome.load();
}

}  // namespace vexel::emu
