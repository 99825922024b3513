// What the metadata page asks of the pane that owns it. Both panes implement it; every call
// comes on the UI thread from the page's message handler, and an exception thrown here goes
// back to the page as "meta:error".
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <optional>
#include <string>

class IKolvaMetaViewObserver {
public:
    virtual ~IKolvaMetaViewObserver() = default;
    // The page's height changed (48..600): lay the pane out again.
    virtual void onMetaHeightChanged(int32_t height) = 0;
    // The pointer entered / left a related node's entry: mark it in the tree / unmark it.
    virtual void onMetaHover(const GUID& nodeId) = 0;
    virtual void onMetaHoverLeave(const GUID& nodeId) = 0;
    // A related node's entry was clicked: select it in the tree.
    virtual void onMetaClick(const GUID& nodeId) = 0;
    virtual void onEditWorkSettings(const GUID& nodeId) = 0;
    // field 0 writeBeginAt / 1 writeEndAt; mode 0 now / 1 manual (value "Y-M-DTh:m:s…").
    virtual void onWriteTimeEdit(const GUID& nodeId, uint32_t field, uint32_t mode,
                                 const std::optional<std::string>& value) = 0;
};
