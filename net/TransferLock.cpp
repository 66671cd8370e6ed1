/*
 * One shared lock, built thread-safely by whichever call comes first.
 */
#include "net/TransferLock.h"

platform::RecursiveTimedLock& TransferLock() {
  static platform::RecursiveTimedLock lock(true);
  return lock;
}
