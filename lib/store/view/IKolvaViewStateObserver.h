// The one observer of a view state (its pane): told when the current node changes.
#pragma once

#include <cstdint>

class IKolvaViewStateObserver {
public:
    virtual ~IKolvaViewStateObserver() = default;
    virtual void onCurrentNodeChanged(uint32_t nodeIndex) = 0;
};
