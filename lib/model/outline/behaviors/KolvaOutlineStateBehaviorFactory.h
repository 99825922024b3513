// The factory of the per-kind behaviours: one fresh object per question, chosen by the
// node's identifier (two fixed nodes) and then by its kind. Safe from any thread.
#pragma once

#include <memory>

#include "model/outline/behaviors/IKolvaOutlineStateBehavior.h"
#include "model/outline/KolvaOutlineNode.h"

// Never returns null: kinds without rules of their own get the default behaviour.
std::unique_ptr<IKolvaOutlineStateBehavior> s_createOutlineStateBehavior(const KolvaOutlineNodeData& node);
std::unique_ptr<IKolvaOutlineStateBehavior> s_createOutlineStateBehavior(const KolvaOutlineNode& node);
