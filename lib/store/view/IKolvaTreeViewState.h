// The row model every outline tree and pane holds: the view state and its rows in one
// interface, implemented by KolvaViewState (the main pane) and KolvaFilteredViewState (the
// side pane). Threads: UI thread only.
#pragma once

#include "store/view/IKolvaViewState.h"
#include "store/view/IKolvaViewStateObserver.h"
#include "store/view/IKolvaViewStateRebuildObserver.h"
#include "store/view/IKolvaViewStateRowsAccessor.h"

class IKolvaTreeViewState : public IKolvaViewState, public IKolvaViewStateRowsAccessor {
public:
    ~IKolvaTreeViewState() override = default;
};
