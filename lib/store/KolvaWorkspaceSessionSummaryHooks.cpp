// Placeholder of the session's summary refresh after an outline edit: once the session
// keeps the posting-site and contest summaries, an outermost edit rebuilds them (unless a
// job thread leaves that to the UI thread) and tells their observers before the outline
// notice. It does nothing until those summaries exist; that work replaces this file.
#include "store/KolvaWorkspaceSession.h"

void KolvaWorkspaceSession::_refreshSummariesAfterOutlineEdit() {}
