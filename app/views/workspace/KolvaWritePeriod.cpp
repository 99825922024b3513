// Writing-period edits: parsing the manual value and storing one end of the period.
#include "views/workspace/KolvaWritePeriod.h"

#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "platform/KolvaSystemTime.h"
#include "platform/KolvaTime.h"
#include "store/session/KolvaChangeFlags.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <cstdio>
#include <stdexcept>

// The value must be "year-month-dayThour:minute:second" in numbers. Fewer than six parsed fields
// throws, and text after the seconds is ignored.
int64_t s_parseManualWriteTime(const std::string& value)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (std::sscanf(value.c_str(), "%d-%d-%dT%d:%d:%d", &year, &month, &day, &hour, &minute, &second) < 6)
        throw std::runtime_error("invalid datetime.");
    // A field out of range is refused, never rolled into another date.
    const std::optional<int64_t> ticks = s_systemTimeToFileTime({year, month, 0, day, hour, minute, second, 0});
    if (!ticks)
        throw std::runtime_error("invalid datetime.");
    return *ticks;
}

// The end that is not edited keeps its stored value, and a missing end reads as 0. Each invalid
// input (unknown mode, missing or bad manual value, unknown field) throws before the bulk begins,
// so nothing is stored.
void s_editWriteTime(KolvaWorkspaceSession& session, const GUID& nodeId, uint32_t field, uint32_t mode,
                     const std::optional<std::string>& value)
{
    const uint32_t index = session.outlineState()->indexOf(nodeId);
    const KolvaDocument current = session.loadDocument(index);
    int64_t begin = current.writeBeginAt.value_or(0);
    int64_t end = current.writeEndAt.value_or(0);

    int64_t stamp = 0;
    if (mode == static_cast<uint32_t>(KolvaWriteTimeMode::Now)) {
        stamp = s_fileTimeNow();
    } else if (mode == static_cast<uint32_t>(KolvaWriteTimeMode::Manual)) {
        if (!value)
            throw std::runtime_error("manual datetime is missing.");
        stamp = s_parseManualWriteTime(*value);
    } else {
        throw std::runtime_error("unknown write-time mode.");
    }
    if (field == static_cast<uint32_t>(KolvaWriteTimeField::WriteBegin))
        begin = stamp;
    else if (field == static_cast<uint32_t>(KolvaWriteTimeField::WriteEnd))
        end = stamp;
    else
        throw std::runtime_error("unknown write-time field.");

    // A lone user change: committed now rather than left in the journal for the next
    // outermost bulk.
    KolvaBulkPersistenceGuard bulk = session.beginBulk();
    // The document is fetched again by id inside the bulk, and only its two period ends and id are
    // overwritten.
    KolvaDocument document = session.fetchDocument(nodeId);
    document.nodeId = nodeId;
    // A zero end goes back to absent, so editing one end never invents the other.
    document.writeBeginAt = begin != 0 ? std::optional<int64_t>(begin) : std::nullopt;
    document.writeEndAt = end != 0 ? std::optional<int64_t>(end) : std::nullopt;
    session.storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::WritePeriod), document, nodeId, begin, end);
    // Committed before the notification, so listeners of the attribute change read the stored
    // period.
    bulk.commit();
    session.notifyOutlineChanged(KolvaChangeFlags::Attributes);
}
