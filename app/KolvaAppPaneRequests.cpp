// What a finished dialog asks of the editors. The editors answer this once they are part of
// the panes; until then there is nothing to reload.
#include "KolvaApp.h"

void KolvaApp::refreshDictionaries(uint32_t)
{
}
