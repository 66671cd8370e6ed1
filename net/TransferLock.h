#pragma once
// The program's main lock: the download list, every download, source, transfer and peer link.
// Recursive for its owner, and takeable "for at most N ms" by callers that would rather skip
// their work than wait (tracker responses, incoming hand-overs, the user interface's timers).
// The upload-queue and storage locks are taken inside it; never stop or join a thread while
// holding it.
//
// Both rules are checked in debug and sanitizer builds: a function that needs the lock starts
// with BRINDLE_CHECK_TRANSFER_LOCK(), and every join or blocking wait for another thread with
// BRINDLE_CHECK_MAY_WAIT() (platform/Locks.h; this lock is made with the no-wait rule).
#include "platform/Locks.h"

platform::RecursiveTimedLock& TransferLock();

#define BRINDLE_CHECK_TRANSFER_LOCK() \
  BRINDLE_LOCK_CHECK(TransferLock().HeldByMe(), "the caller holds the transfer lock")
