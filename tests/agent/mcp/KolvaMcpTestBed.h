// What a provider test puts under the provider: the shared MCP test vault, the history
// store in its folder, the rules, a security filter over the whole revision, the virtual
// memo tree and the MCP provider over all of them, and the reading of a turn error's code
// from the history. A fixture derives from it and keeps the member names.
#pragma once

#include "agent/history/KolvaAgent2HistoryStore.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "agent/mcp/KolvaMcpTestVault.h"

#include <memory>
#include <string>

namespace kolva_test {

class McpTestBed {
protected:
    McpTestBed()
    {
        KolvaAgent2HistoryStore::open(history, v.dir.path());
        filter = std::make_unique<KolvaAgent2McpSecurityFilter>(&v.outline(), KolvaAgent2McpScope::RevisionAll);
        memoTree = std::make_unique<KolvaAgent2VirtualAgentMemoTree>(v.session.get());
        mcp = std::make_unique<KolvaAgent2McpProvider>(v.session.get(), &rules, filter.get(), history.get(),
                                                       memoTree.get());
    }

    // The "errorCode" of a history item's metadata; "" when it has none.
    static std::string errorCodeOf(const KolvaAgent2HistoryStore::Message& message)
    {
        return message.metadata.is_object() ? message.metadata.value("errorCode", "") : "";
    }

    McpTestVault v;
    std::unique_ptr<KolvaAgent2HistoryStore> history;
    KolvaAgent2RuleProvider rules;
    std::unique_ptr<KolvaAgent2McpSecurityFilter> filter;
    std::unique_ptr<KolvaAgent2VirtualAgentMemoTree> memoTree;
    std::unique_ptr<KolvaAgent2McpProvider> mcp;
};

} // namespace kolva_test
