// The first violation of a device check that the decode kernel or the cache write finds. The
// decode kernel cannot report it (a device printf there serializes its warpgroup MMAs), so it
// records it here and leaves the bad value unused; the combine kernel, next on the stream,
// prints the record and traps, and the host reads it after the fault for the error it raises.
// The record is mapped pinned host memory, so it outlives the context that the trap ends.
#pragma once

namespace vexel {

struct DeviceCheckRecord {
  int claimed;   // 0 until a violation claims the record; it is never released
  int reported;  // 0 until a combine kernel prints the record: it is printed once
  int line;
  int index;        // the sequence or partition
  int column;       // the block table's column of a page index; -1 for the other checks
  long long value;  // the offending value
  char file[64];
  char check[64];
  char unit[16];  // "sequence", "partition" or "token"
};

}  // namespace vexel
