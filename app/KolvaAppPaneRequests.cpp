// What finished dialogs ask of the panes. The panes answer these once they are part of the
// frame; until then there is nothing to refresh or select.
#include "KolvaApp.h"

void KolvaApp::refreshDictionaries(uint32_t)
{
}

void KolvaApp::selectNode(uint32_t, KolvaWindowHandle)
{
}

void KolvaApp::selectNodeAndFocusTitle(uint32_t, KolvaWindowHandle)
{
}
