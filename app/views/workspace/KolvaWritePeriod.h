// Edits of a manuscript's writing period (when writing began and ended) from the metadata
// page and the editor's F5 stamps. Each change is committed in a bulk of its own before
// the call returns, so a crash after a stamp loses nothing.
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <optional>
#include <string>

class KolvaWorkspaceSession;

enum class KolvaWriteTimeField : uint32_t { WriteBegin = 0, WriteEnd = 1 };
enum class KolvaWriteTimeMode : uint32_t { Now = 0, Manual = 1 };

// The ticks of the page's manual value "Y-M-DTh:m:s" taken as UTC (what follows the
// seconds is ignored). std::runtime_error "invalid datetime." for fewer than six numbers
// or a field out of its calendar range.
int64_t s_parseManualWriteTime(const std::string& value);

// Replaces one end of the node's writing period (mode 0: now; mode 1: the manual value),
// commits it and tells the session's observers (Attributes). Raises "manual datetime is
// missing.", "invalid datetime.", "unknown write-time mode.", "unknown write-time field."
// before anything is stored.
void s_editWriteTime(KolvaWorkspaceSession& session, const GUID& nodeId, uint32_t field, uint32_t mode,
                     const std::optional<std::string>& value);
