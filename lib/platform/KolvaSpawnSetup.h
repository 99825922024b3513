// posix_spawn's attribute and file-action objects, initialised together and destroyed on
// every path, for the places that start child processes from an argument vector.
#pragma once

#include <spawn.h>

struct KolvaSpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    KolvaSpawnSetup()
    {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~KolvaSpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    KolvaSpawnSetup(const KolvaSpawnSetup&) = delete;
    KolvaSpawnSetup& operator=(const KolvaSpawnSetup&) = delete;
};
