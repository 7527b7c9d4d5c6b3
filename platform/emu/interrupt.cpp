/*
 * Counts SIGINTs in place of the host's handler while at least one watch is open. The first watch
 * swaps the process-wide action and the last to stop puts it back, both under g_mutex. A watch
 * compares the shared counter with its value at construction, so one signal fires all the watches
 * open at that moment.
 */
#include "platform/emu/interrupt.h"

#include <signal.h>

#include <atomic>
#include <mutex>

namespace vexel::emu {
namespace {

std::mutex g_mutex;
int g_watches = 0;  // watches not stopped, under g_mutex
bool g_installed = false;
struct sigaction g_host_action;  // put back when the last watch stops
std::atomic<std::uint64_t> g_interrupts{0};

// Runs in signal context, where locking g_mutex could deadlock; one atomic add is enough.
void on_interrupt(int) { g_interrupts.fetch_add(1, std::memory_order_relaxed); }

bool catches(const struct sigaction& action) {
  // With SA_SIGINFO the handler is in sa_sigaction, so sa_handler is not consulted.
  return (action.sa_flags & SA_SIGINFO) ||
         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

}  // namespace

InterruptWatch::InterruptWatch() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_watches++ == 0) {
    struct sigaction host{};
    sigaction(SIGINT, nullptr, &host);
    if (catches(host)) {
      g_host_action = host;
      struct sigaction ours{};
      ours.sa_handler = &on_interrupt;
      ours.sa_flags = SA_ONSTACK | SA_RESTART;
      sigemptyset(&ours.sa_mask);
      g_installed = sigaction(SIGINT, &ours, nullptr) == 0;
    }
  }
  start_ = g_interrupts.load();
}

bool InterruptWatch::fired() const {
  return g_interrupts.load(std::memory_order_relaxed) != start_;
}

bool InterruptWatch::stop() {
  if (!stopped_) {
    stopped_ = true;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_watches == 0 && g_installed) {
      // Unless the host has set another action meanwhile, which stays.
      struct sigaction current{};
      sigaction(SIGINT, nullptr, &current);
      if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == &on_interrupt) {
        sigaction(SIGINT, &g_host_action, nullptr);
      }
      g_installed = false;
    }
  }
  return fired();
}

}  // namespace vexel::emu
