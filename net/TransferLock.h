#pragma once
// The engine's main lock. It guards the download list, every download, peer source and transfer,
// and every peer link. Most callers take it with a time limit and skip their work when the limit
// passes; code that waits for another thread while holding it must release it first.
#include "platform/Locks.h"

inline platform::RecursiveTimedLock& TransferLock() {
  static platform::RecursiveTimedLock lock;
  return lock;
}
