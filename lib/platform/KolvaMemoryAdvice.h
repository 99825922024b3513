// Hints to the kernel about how a large block of memory will be used. A hint never changes
// what the memory holds, so a kernel that refuses one costs speed only.
#pragma once

#include <cstddef>

// Asks for the whole pages inside the block to be backed by huge pages when first written:
// a block of many megabytes that is filled at once then takes a few page faults instead of
// thousands. Blocks under 8 MB are left alone. Best effort: a refusal writes a debug line and changes nothing else.
void s_adviseHugePages(void* data, size_t bytes) noexcept;
