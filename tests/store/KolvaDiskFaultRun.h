// Runs an operation of a real session on real files while the disk fails under it: for the vault
// and for the journal database, for each of read, write, sync and truncate, once at the n-th call
// and from the n-th call on. n takes the first calls, the middle and the last the operation makes
// (counted by a run without a fault). Each trial starts from a copy of one committed vault, and
// after it:
//  - a failed operation left the outline in memory slot for slot as it was (unless writes
//    stopped, when every later write is refused with the reopen message);
//  - a following edit commits;
//  - after a close and reopen, the outline by identifier is what memory held, no node is listed
//    by no parent and nothing else needs a repair (the integrity check finds nothing), and every
//    document has its node.
#pragma once

#include "store/KolvaSessionStateText.h"
#include "store/session/KolvaJournaledStore.h"
#include "support/KolvaSqliteFaultVfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace kolva_test {

// The live node with the name (the first in slot order); fails the test when there is none.
inline uint32_t s_nodeNamed(KolvaOutlineState& outline, const std::string& name)
{
    KolvaOutlineStateTestAccess access(outline);
    auto lock = access.lockShared();
    const KolvaOutlineState::NodeStore& nodes = access.nodes();
    for (uint32_t index = 0; index < nodes.size(); ++index) {
        if (nodes[index].m_alive && nodes[index].m_data.m_name == name)
            return index;
    }
    ADD_FAILURE() << "no node named " << name;
    return kNoNodeIndex;
}

class DiskFaultRun {
public:
    using Operation = std::function<void(KolvaWorkspaceSession&)>;

    // templateVault: a closed vault every trial starts from a copy of; trialVault: where the copy goes.
    DiskFaultRun(std::filesystem::path templateVault, std::filesystem::path trialVault)
        : m_template(std::move(templateVault)), m_trial(std::move(trialVault))
    {
    }

    // Runs every fault over the operation; returns how many trials the fault struck in.
    uint32_t runAll(const Operation& operation)
    {
        uint32_t struck = 0;
        for (const char* file : {"Sorvandel.db", "dirty.db"}) {
            for (const SqliteFaultCall call :
                 {SqliteFaultCall::Read, SqliteFaultCall::Write, SqliteFaultCall::Sync, SqliteFaultCall::Truncate}) {
                const uint32_t calls = _countCalls(operation, file, call);
                std::set<uint32_t> nths{1, 2, (calls + 1) / 2, calls};
                for (const SqliteFaultMode mode : {SqliteFaultMode::Once, SqliteFaultMode::FromThenOn}) {
                    for (const uint32_t nth : nths) {
                        if (nth == 0 || nth > calls)
                            continue;
                        SCOPED_TRACE(std::string(file) + " " + sqliteFaultCallName(call) + " #" + std::to_string(nth) +
                                     (mode == SqliteFaultMode::Once ? " once" : " from then on"));
                        struck += _trial(operation, file, call, nth, mode) ? 1 : 0;
                        if (testing::Test::HasFatalFailure())
                            return struck;
                    }
                }
            }
        }
        return struck;
    }

private:
    void _freshCopy()
    {
        std::filesystem::remove_all(m_trial);
        std::filesystem::copy(m_template, m_trial, std::filesystem::copy_options::recursive);
    }

    uint32_t _countCalls(const Operation& operation, const char* file, SqliteFaultCall call)
    {
        _freshCopy();
        auto session = openSession(m_trial);
        m_vfs.arm(file, call, UINT32_MAX, SqliteFaultMode::Once);
        try {
            operation(*session);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the operation fails without a fault: " << e.what();
        }
        const uint32_t calls = m_vfs.calls();
        m_vfs.disarm();
        return calls;
    }

    // True when the fault struck.
    bool _trial(const Operation& operation, const char* file, SqliteFaultCall call, uint32_t nth, SqliteFaultMode mode)
    {
        _freshCopy();
        auto session = openSession(m_trial);
        KolvaOutlineState& outline = *session->outlineState();
        const std::string memoryBefore = s_outlineMemoryText(outline);
        const std::string byIdBefore = s_outlineByIdText(outline);

        m_vfs.arm(file, call, nth, mode);
        std::string failure;
        try {
            operation(*session);
        } catch (const std::exception& e) {
            failure = e.what()[0] ? e.what() : "(empty message)";
        }
        m_vfs.disarm();
        const bool struck = m_vfs.struck();
        EXPECT_EQ(session->bulkDepth(), 0u);

        const bool stopped = session->writesStopped();
        const auto edit = [&] {
            session->appendChild(outline.genericRootNode().m_data.m_index,
                                 KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false,
                                                      "後の編集"));
        };
        std::string expected;
        if (stopped) {
            // Nothing more is written, a failed operation included.
            std::string refusal;
            try {
                edit();
            } catch (const std::exception& e) {
                refusal = e.what();
            }
            EXPECT_EQ(refusal, KolvaJournaledStore::kWritesStoppedMessage);
            // A committed operation stays; a failed one left nothing.
            expected = failure.empty() ? s_outlineByIdText(outline) : byIdBefore;
        } else {
            if (!failure.empty()) {
                EXPECT_EQ(s_outlineMemoryText(outline), memoryBefore) << "after: " << failure;
            }
            try {
                edit();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the following edit failed: " << e.what();
            }
            expected = s_outlineByIdText(outline);
        }
        session.reset();

        session = openSession(m_trial);
        EXPECT_EQ(s_outlineByIdText(*session->outlineState()), expected) << "after a close and reopen";
        EXPECT_EQ(session->outlineState()->checkIntegrity(), KolvaIntegrityReport{}) << "after a close and reopen";
        session.reset();
        EXPECT_EQ(sqliteOut(databaseOf(m_trial), "select count(*) from documents where nodeId not in "
                                                 "(select nodeId from nodes);"),
                  "0\n");
        return struck;
    }

    std::filesystem::path m_template;
    std::filesystem::path m_trial;
    SqliteFaultVfs m_vfs;
};

} // namespace kolva_test
