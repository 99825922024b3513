// Counts, for the life of the object, the threads that found the session's persistence lock
// held by another thread and began to wait for it: the lock reports that step to tests, so a
// test knows a thread waits behind a bulk instead of guessing it after a sleep.
#pragma once

#include "store/session/KolvaJournaledStore.h"
#include "support/KolvaHookCount.h"

using KolvaPersistenceLockWaits = KolvaHookCount<&KolvaJournaledStore::PersistenceLock::setWaitHookForTesting>;
