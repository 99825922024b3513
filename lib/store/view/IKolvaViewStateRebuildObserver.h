// An observer of a view state's rows (its tree; a filtered view state over it): told, on the
// UI thread, after every rebuild and focus change. Any number per view state.
#pragma once

class IKolvaTreeViewState;

class IKolvaViewStateRebuildObserver {
public:
    virtual ~IKolvaViewStateRebuildObserver() = default;
    virtual void onViewStateRebuilt(IKolvaTreeViewState* source) = 0;
};
