// Fault injection for the host layer's file writes, for tests that cut a sequence of writes
// short the way a crash or a full disk would. Off unless a test turns it on; process-wide and
// safe from any thread. Every write of the layer (File::Write, WriteFileAtomic) asks it first.
#pragma once

#include <cstddef>

namespace q7::platform {

// Lets `writes` more file writes through; every later one stores only the first half of its
// bytes and then fails, until StopFailingFileWrites.
void FailFileWritesAfter(long writes);
void StopFailingFileWrites();
// Writes let through since the last FailFileWritesAfter (counted even when faults are off,
// so a test can learn how many writes a sequence makes).
long FileWritesSeen();

// For the layer's writers: how many of `size` bytes to write, and whether to fail after them.
struct WriteVerdict {
  std::size_t allowed = 0;
  bool fail = false;
};
WriteVerdict CheckFileWrite(std::size_t size);

}  // namespace q7::platform
