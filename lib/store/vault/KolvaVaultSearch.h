// The time limit of the vault's timed searches: a deadline that SQLite's progress callback
// checks while a search statement runs on the read connection.
#pragma once

#include <cstdint>

struct KolvaSearchDeadline {
    uint64_t deadline = 0; // steady-clock milliseconds; 0: none
    bool fired = false;    // the callback stopped the statement
};

// Steady-clock milliseconds (the tick count the deadline is measured in).
uint64_t s_searchTickCount();
// 0 (go on) without a deadline or before it; at or after it sets `fired` and returns 1,
// which makes SQLite interrupt the statement.
int s_searchProgressHandler(void* deadline);

// Called from the progress callback of every timed search, on the searching thread, while
// its statement runs: the step a test acts at when something must happen during a search
// (null: nothing).
using KolvaSearchStepHook = void (*)();
void s_setSearchStepHookForTesting(KolvaSearchStepHook hook);
