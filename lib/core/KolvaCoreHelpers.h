// Timing, the local application-data folder and detached worker threads: the small
// helpers every subsystem calls. All are safe from any thread.
#pragma once

#include "platform/KolvaThreadHandle.h"
#include "platform/KolvaTime.h"

#include <cstdint>
#include <filesystem>
#include <functional>

// Milliseconds between two readings of s_queryPerformanceCounter (negative when end
// comes before start).
double s_elapsedMilliseconds(int64_t startCounter, int64_t endCounter);

// The local application-data folder ($XDG_DATA_HOME, default ~/.local/share) without a
// trailing separator; callers append "Sorvandel". Throws std::runtime_error
// "LocalAppDataフォルダーを取得できません。" when it cannot be had.
std::filesystem::path s_localAppDataPath();

// Runs fn once on a new thread and hands the caller the owning handle; an empty handle
// when the thread cannot be created (fn is then destroyed unrun). The thread catches
// nothing: fn must catch its own exceptions.
KolvaThreadHandle s_beginThread(std::function<void()> fn);
