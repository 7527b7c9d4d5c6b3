// SIGINT during a grid: a host that catches it (Python, whose handler raises KeyboardInterrupt)
// expects a long call to end soon, not when the grid does.
#pragma once

#include <cstdint>

namespace vexel::emu {

// From construction to stop(), a SIGINT is the watch's instead of the host's handler's: it
// makes fired() true, so that the grid stops between blocks and its launch fails with a text
// that says why. Where the host ignores SIGINT or leaves its default action (which ends the
// process), the watch changes nothing. Watches may overlap (grids of several host threads).
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch() { stop(); }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool fired() const;
  // Gives SIGINT back to the host's handler once no other watch needs it, then says whether one
  // came meanwhile: none is lost between the grid's end and the host's handler.
  bool stop();

 private:
  std::uint64_t start_;
  bool stopped_ = false;
};

}  // namespace vexel::emu
