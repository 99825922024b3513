// The published manuscripts that may still be entered into contests, by each contest's
// route, for one contest or many at once. A dashboard of every contest asks for all of them
// in one pass, so the contests' records come from one read per kind, each posting site's
// registered manuscripts (their identifiers alone) are read once and each published
// manuscript's revision is looked up once, however many contests name them.
// Threads: any (the outline guards itself; records are read before its lock is taken).
#pragma once

#include "model/outline/KolvaPostingOverview.h"

#include <cstdint>
#include <span>
#include <vector>

class KolvaOutlineState;

// One list per contest, in the contests' order. A contest on the posting-site route gets
// that site's registrations, one on the unpublished route the published manuscripts whose
// revision is registered on no site; a revision the contest already holds is left out.
// "公募設定は公募エンティティでのみ使用できます。" when an index is not a live contest.
std::vector<std::vector<KolvaKoboEntryCandidate>> s_listKoboEntryCandidates(const KolvaOutlineState& outline,
                                                                            std::span<const uint32_t> kobos);
