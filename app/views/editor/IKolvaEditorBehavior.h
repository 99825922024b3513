// What a pane tells the editor it creates: which surface it is ("main" or "side"), which
// the editor page needs to configure itself. Not owned by the editor; the pane outlives it.
#pragma once

class IKolvaEditorBehavior {
public:
    virtual ~IKolvaEditorBehavior() = default;
    virtual const char* surfaceName() const = 0;
};
