#pragma once
// The program's main lock: the download list, every download, source, transfer and peer link.
// Recursive for its owner, and takeable "for at most N ms" by callers that would rather skip
// their work than wait (tracker responses, incoming hand-overs, the user interface's timers).
// The upload-queue and storage locks are taken inside it; never stop or join a thread while
// holding it.
#include "platform/Locks.h"

platform::RecursiveTimedLock& TransferLock();
