// The set-up the outline tests without a database share: a recording persistence and the
// outline of a new vault over it, with the outline's private primitives at hand.
#pragma once

#include "model/outline/KolvaOutlineState.h"
#include "support/KolvaOutlineStateTestAccess.h"
#include "support/KolvaRecordingPersistence.h"

#include <gtest/gtest.h>
#include <memory>

class KolvaOutlineStateFixture : public testing::Test {
protected:
    KolvaOutlineStateFixture() { m_persistence.outline = m_state.get(); }

    // The outline's private primitives, for what public edits cannot build.
    KolvaOutlineStateTestAccess access() const { return KolvaOutlineStateTestAccess(*m_state); }

    KolvaRecordingPersistence m_persistence;
    std::unique_ptr<KolvaOutlineState> m_state = KolvaOutlineState::create(nullptr, &m_persistence, nullptr);
};
