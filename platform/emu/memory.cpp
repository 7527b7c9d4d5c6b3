#include "platform/emu/memory.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/emu/fiber.h"
#include "platform/emu/scheduler.h"

namespace vexel::emu {
namespace {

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

// A kernel's access to unmapped memory faults the host thread. On the GPU it ends the launch
// with an error the next synchronising call reports; so here the faulting block is aborted
// like a trap and the grid fails. Faults outside kernel code go to the handler that was there
// before.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS};
struct sigaction g_previous_actions[2];
constexpr std::size_t kAltStackBytes = 64 * 1024;

// Reports the kernel thread `t`'s faulting access, `what` and `where`, and abandons the thread:
// the block is aborted like a trap and the grid fails. One write, so that the line stays whole
// beside other threads' output; a kernel name longer than the buffer is cut, never read past.
[[noreturn]] void report_fault(const Thread& t, const char* what, const char* where) {
  const Block& b = block_in_kernel_code();
  char msg[4096];
  const int n = std::snprintf(
      msg, sizeof msg, "vexel emulator: %s%s (kernel %s, block (%u,%u,%u), thread %u)\n", what,
      where, running_kernel_name(), b.idx.x, b.idx.y, b.idx.z, t.linear);
  if (n > 0) {
    const auto bytes = std::min(static_cast<std::size_t>(n), sizeof msg - 1);
    if (bytes < static_cast<std::size_t>(n)) msg[bytes - 1] = '\n';
    (void)!write(STDERR_FILENO, msg, bytes);
  }
  abandon_faulted_thread();
}

void on_memory_fault(int signal, siginfo_t* info, void*) {
  const Thread* t = thread_in_kernel_code();
  if (t == nullptr) {
    // Not ours: put the previous handler back; the access faults again and reaches it.
    const int index = signal == SIGSEGV ? 0 : 1;
    sigaction(signal, &g_previous_actions[index], nullptr);
    return;
  }
  // A general-protection fault (a misaligned vector access among them) comes without an
  // address, so none is claimed for it.
  const bool no_address = signal == SIGSEGV && info->si_code == SI_KERNEL;
  char where[48] = "";
  if (!no_address) std::snprintf(where, sizeof where, " at address %p", info->si_addr);
  // Leaves the handler for good: the faulting thread is never resumed. SA_NODEFER keeps the
  // signal unblocked, so a later fault is caught again.
  report_fault(*t,
               on_fiber_guard_page(info->si_addr) ? "fiber stack overflow"
               : no_address ? "illegal memory access (misaligned, or of no address the CPU reports)"
                            : "illegal memory access",
               where);
}

}  // namespace

unsigned char* shared_window(std::size_t bytes) { return tl_window.get(bytes); }

void fault_misaligned(const void* address, int bytes) {
  char what[48], where[48];
  std::snprintf(what, sizeof what, "misaligned %d-byte access", bytes);
  std::snprintf(where, sizeof where, " at address %p", address);
  report_fault(*thread_in_kernel_code(), what, where);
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

}  // namespace vexel::emu
