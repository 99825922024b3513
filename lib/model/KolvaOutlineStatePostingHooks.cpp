// Placeholders of the outline's hooks into posting registrations and contest records: the
// nodes that follow a published manuscript's name, and the records a subtree releases when
// it goes to the trash. They do nothing until the posting and contest operations supply
// them; that work replaces this whole file.
#include "model/KolvaOutlineState.h"

void KolvaOutlineState::_syncRegistrationNodeNames(uint32_t) {}

void KolvaOutlineState::_syncKoboEntryNodeNames(uint32_t) {}

void KolvaOutlineState::_detachPostingRegistrationsInSubtree(uint32_t, std::vector<uint32_t>&) {}

void KolvaOutlineState::_detachKoboNodesInSubtree(uint32_t, std::vector<uint32_t>&) {}
