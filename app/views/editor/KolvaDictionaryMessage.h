// The completion dictionaries of a node as the editor and title pages take them: the
// "set-dictionaries-json:" message with the work, universe and shared dictionaries'
// committed bodies. Shared by the editor view and the title strip. UI thread only.
#pragma once

#include <cstdint>
#include <string>

class KolvaWorkspaceSession;

// "set-dictionaries-json:" followed by {"dictionaries": [{"source", "text"}, ...]} for the
// node's dictionaries in the order work, universes, shared; a dictionary whose committed
// body is empty is left out. Bodies are read on the vault's read connection; one that is
// not valid UTF-8 goes with replacement characters rather than failing the whole message.
std::string s_dictionariesMessage(KolvaWorkspaceSession& session, uint32_t nodeIndex);
