// The data side of every MCP tool: the tool catalog, the consultation's current node and
// conversation, the per-conversation state of the tools, and one member per tool. It holds
// non-owning pointers to what the tools need (session, rule provider, security filter,
// history store, memo tree); the consultation view owns all of them and this object.
//
// Threads: the view calls the setters on the UI thread while the members run on the MCP
// endpoint thread. m_stateMutex guards every mutable member; a tool call copies the
// current node and the filter's fields at its start (_beginCall), then judges and reads
// the outline under its shared lock, and never calls the session while holding that lock.
#pragma once

#include "agent/mcp/KolvaAgent2McpPermissions.h"
#include "agent/mcp/KolvaAgent2McpSecurityFilter.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "platform/KolvaGuid.h"
#include "store/rules/KolvaAgentMemory.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

class KolvaAgent2HistoryStore;
class KolvaAgent2VirtualAgentMemoTree;
class KolvaWorkspaceSession;

class KolvaAgent2McpProvider {
public:
    // One catalog row; the name carries no "sorvandel." prefix.
    struct ToolInfo {
        std::string name;
        std::string description;
        bool readOnly = false;
    };
    using NodeRef = KolvaAgent2McpNodeRef;
    using PermissionInfo = KolvaAgent2McpPermissionInfo;
    using SkillInfo = KolvaAgent2SkillInfo;

    struct SkillRequest {
        KolvaAgent2RuleType type = KolvaAgent2RuleType::Detail;
        std::string skillId;
    };
    struct SkillListEntry {
        std::string skillId;
        std::string description;
    };
    struct UserGuidance {
        bool hidden = false;
        NodeRef currentNode;
        std::string context;
        std::string description;
        std::string content;
        std::vector<std::string> recommendedSkills;
    };
    struct RecallRequest {
        std::string query; // empty = no text filter
        uint32_t limit = 0;
    };
    struct RecallResult {
        std::vector<KolvaAgentMemory> memories;
        uint64_t pendingMemoryCount = 0;
    };
    struct AgentMemoryProposal {
        std::string displayName;
        std::string body;
        std::string memoryType = "preference";
        std::string category;
        std::string scope = "vault";
        std::string priority = "normal";
        std::string confidence;
        std::string source;
        std::string sourceRef;
        std::vector<std::string> targetProviders;
        std::string pendingAction = "remember";
        GUID supersedesMemoryId;
    };
    struct AgentMemoryProposalResult {
        KolvaAgentMemory memory;
        std::string message;
    };
    struct MemoryFilterRequest {
        std::vector<GUID> memoryIds;
        std::string reason; // kept for the agent's record only
    };

    // std::invalid_argument "MCP ProviderのAIメモ仮想ツリーが指定されていません。" for a null memo tree.
    KolvaAgent2McpProvider(KolvaWorkspaceSession* session, KolvaAgent2RuleProvider* ruleProvider,
                           KolvaAgent2McpSecurityFilter* securityFilter, KolvaAgent2HistoryStore* historyStore,
                           KolvaAgent2VirtualAgentMemoTree* memoTree);
    KolvaAgent2McpProvider(const KolvaAgent2McpProvider&) = delete;
    KolvaAgent2McpProvider& operator=(const KolvaAgent2McpProvider&) = delete;

    // The 45 tools offered to agents, in their fixed order (put_image_memo is served but not listed).
    static std::vector<ToolInfo> listTools();

    // UI thread. All ones = no node. A node change within one revision leaves the memo tree as it is.
    void setCurrentNode(uint32_t nodeIndex);
    // UI thread. A new conversation drops the tools' per-conversation state and the filter's grants.
    void setConversationId(const GUID& conversationId);
    void setProviderName(const std::string& providerName);
    void setGeneratedImageRoot(const std::filesystem::path& root);
    uint32_t currentNode() const;
    GUID conversationId() const;
    std::string providerName() const;
    std::vector<GUID> sessionHiddenMemoryIds() const;

    // Deletes one generated PNG under the generated-image root; never fails towards the caller.
    void deleteGeneratedImage(const std::string& path) noexcept;

    KolvaAgent2RuleProvider* ruleProvider() const { return m_ruleProvider; }

    // Tool members.
    UserGuidance getUserGuidance();
    std::vector<SkillListEntry> listSkills(KolvaAgent2RuleType type);
    SkillInfo getSkill(KolvaAgent2RuleType type, const std::string& skillId);
    RecallResult recallAgentMemory(const RecallRequest& request);
    AgentMemoryProposalResult proposeAgentMemory(const AgentMemoryProposal& request);
    uint32_t sessionFilterAgentMemory(const MemoryFilterRequest& request);

private:
    // What one tool call judges with, copied once at its start.
    struct CallState {
        uint32_t currentNode = ~0u;
        KolvaAgent2McpFilterState filter;
    };
    // The two entry checks (session, outline), then the copies.
    CallState _beginCall(KolvaOutlineState*& outline) const;

    KolvaAgent2RuleProvider* const m_ruleProvider;
    KolvaAgent2McpSecurityFilter* const m_securityFilter;
    KolvaAgent2HistoryStore* const m_historyStore;
    KolvaAgent2VirtualAgentMemoTree* const m_memoTree;
    KolvaWorkspaceSession* const m_session;

    mutable std::mutex m_stateMutex; // guards everything below
    uint32_t m_currentNode = ~0u;
    GUID m_conversationId;
    std::string m_providerName = "codex";
    std::vector<GUID> m_sessionHiddenMemoryIds;
    std::filesystem::path m_generatedImageRoot;
};

// {source, confidence} after defaults; std::runtime_error for a mismatched pair.
std::pair<std::string, std::string> s_validateAgentMemorySource(const std::string& source,
                                                                const std::string& confidence);
std::vector<std::string> s_readTargetProvidersArgument(const nlohmann::json& arguments);
std::vector<GUID> s_readMemoryIdsArgument(const nlohmann::json& arguments);
