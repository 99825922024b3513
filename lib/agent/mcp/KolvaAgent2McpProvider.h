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
#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "platform/KolvaGuid.h"
#include "store/rules/KolvaAgentMemory.h"
#include "store/session/IOutlineObserver.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class KolvaAgent2HistoryStore;
class KolvaAgent2VirtualAgentMemoTree;
class KolvaBulkPersistenceGuard;
class KolvaWorkspaceSession;

// How a children page saw the listed node (what "visibilityStatus" says).
enum class KolvaAgent2McpVisibilityStatus : uint32_t {
    Ok = 0,
    PermissionRequired = 1,
    NotFound = 2,
    StalePossible = 3, // part of the vocabulary; no tool reports it yet
};
// "ok", "permission_required", "not_found", "stale_possible"; "unknown" otherwise.
const char* s_mcpVisibilityStatusName(KolvaAgent2McpVisibilityStatus status);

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

    // Current node and work.
    struct ConsultationSummary {
        PermissionInfo permission;
        NodeRef node;
        GUID workNodeId;
        GUID revisionNodeId;
        std::vector<std::string> pathComponents;
        std::optional<int64_t> createdAt, updatedAt, writeBeginAt, writeEndAt;
        uint64_t charCount = 0;
    };
    struct CurrentNodeDisplayName {
        bool hidden = false;
        NodeRef node;
    };
    struct AllowedRoot {
        std::string role;
        NodeRef node;
    };
    struct CurrentWork {
        NodeRef work;
        std::optional<NodeRef> revision;
        std::vector<AllowedRoot> allowedRoots;
        std::string assistantInstruction;
    };

    // Works and revisions.
    struct RevisionList {
        PermissionInfo permission;
        NodeRef work, draft;
        std::vector<NodeRef> revisions;
    };
    struct RevisionRoots {
        PermissionInfo permission;
        NodeRef work, revision;
        uint64_t childCount = 0;
    };
    struct AdjacentRevision {
        PermissionInfo permission;
        NodeRef work, draft, targetRevision;
        std::optional<NodeRef> revision;
    };

    // Children and subtree.
    struct ChildEntry {
        GUID nodeId;
        bool awaitingApproval = false;
        std::optional<std::string> displayName;
        std::optional<uint32_t> kind;
    };
    struct ChildrenRequest {
        std::optional<GUID> parent;
        uint32_t limit = 0;
        std::string cursor;
        uint32_t fields = 3; // 1 = display name, 2 = kind
        bool refresh = false;
    };
    struct ChildrenPage {
        PermissionInfo permission;
        GUID parentNodeId;
        std::vector<ChildEntry> children;
        std::string nextCursor;
        bool refreshed = false;
        uint64_t sourceVersion = 0;
        KolvaAgent2McpVisibilityStatus visibilityStatus = KolvaAgent2McpVisibilityStatus::Ok;
        std::string assistantInstruction;
    };
    struct SubtreeRequest {
        std::optional<GUID> nodeId;
        uint32_t maxDepth = 0;
        uint32_t limit = 0;
    };
    struct Subtree {
        PermissionInfo permission;
        bool truncated = false;
        std::vector<NodeRef> nodes;
    };

    // One node.
    struct NodeSummary {
        PermissionInfo permission;
        NodeRef node;
        uint64_t childCount = 0;
    };
    struct NodeContentRequest {
        GUID nodeId;
        uint32_t lineOffset = 0;
        uint32_t maxLines = 0;
        uint32_t maxCharacters = 0;
    };
    struct NodeContent {
        PermissionInfo permission;
        NodeRef node;
        std::string content;
        uint32_t nextLineOffset = 0;
        bool hasMore = false;
    };
    struct OpenNodeRequest {
        GUID nodeId;
        std::optional<int64_t> line;
        std::optional<int64_t> column;
    };
    // Relations.
    struct DisplayPathEntry {
        NodeRef node;
        std::vector<std::string> displayPath;
        std::string displayPathText;
        std::optional<uint64_t> currentPathIndex; // never set
    };
    struct NodeRelation {
        PermissionInfo permission;
        NodeRef node;
        std::optional<DisplayPathEntry> linkTo;
        std::vector<DisplayPathEntry> linkFrom;
        std::vector<DisplayPathEntry> relationTo;
        std::vector<DisplayPathEntry> relationFrom;
    };

    // Metrics of one revision's manuscripts.
    struct MetricsSummary {
        int64_t elapsedMinutes = 0;
        int64_t workMinutes = 0;
        double utilizationRate = 0.0;
        int64_t totalCharCount = 0;
        int64_t goalChars = 0;
        int64_t targetDeadlineAt = 0;
        std::optional<int64_t> remainingCharCount;
        std::optional<double> remainingEpisodeEstimate;
        std::optional<double> progressPercent;
        std::optional<double> averageManuscriptChars;
        double charsPerHour = 0.0;
        uint64_t manuscriptCount = 0;
        uint64_t timedManuscriptCount = 0;
    };
    struct MetricsManuscriptRow {
        bool section = false;
        NodeRef node;
        int64_t charCount = 0;
        int64_t workMinutes = 0;
        double charsPerHour = 0.0;
        int64_t simpleWorkMinutes = 0;
        int64_t overlapExcludedWorkMinutes = 0;
        double simpleCharsPerHour = 0.0;
        double overlapExcludedCharsPerHour = 0.0;
    };
    struct StructureAnalysisRow {
        bool section = false;
        NodeRef node;
        uint64_t depth = 0;
        int64_t totalCharCount = 0, sceneCount = 0, narrativeCharCount = 0, dialogueCharCount = 0;
    };
    struct DailyCharCount {
        std::string date;
        int64_t charCount = 0;
    };
    struct MetricsReport {
        bool noHit = false;
        std::string noHitReason;
        PermissionInfo permission;
        std::optional<NodeRef> targetNode;
        NodeRef revision, manuscriptsRoot;
        std::string title;
        MetricsSummary summary;
        std::vector<MetricsManuscriptRow> manuscripts;
        std::vector<StructureAnalysisRow> structureAnalysis;
        std::vector<DailyCharCount> daily;
    };

    // Body text search.
    struct TextSearchFragment {
        std::string text;
        bool hit = false;
    };
    struct TextSearchMatch {
        NodeRef node;
        std::string snippet;
        std::vector<TextSearchFragment> fragments;
    };
    struct TextSearchPage {
        KolvaAgent2McpResultCode status = KolvaAgent2McpResultCode::Ok;
        std::string errorCode;
        std::string message;
        std::string assistantInstruction;
        PermissionInfo permission;
        NodeRef base;
        std::string query;
        uint32_t limit = 0;
        std::string cursor;
        std::vector<TextSearchMatch> matches;
        std::string nextCursor;
        bool hasMore = false;
        uint64_t scannedCount = 0; // visible candidates examined since the search began
    };
    // What a cursor names: the search and how many matches it has served. The vault
    // position stays with the server, so the cursor says nothing about rows the agent may
    // not see.
    struct TextSearchCursor {
        int64_t searchId = 0;
        uint64_t scannedCount = 0;
        bool valid = false;
    };

    // Posting sites.
    struct PageRequest {
        uint32_t limit = 0;
        std::string cursor;
    };
    struct PublicationsRequest {
        GUID postingSiteNodeId;
        uint32_t limit = 0;
        std::string cursor;
    };
    struct PublicationRequest {
        GUID postingSiteNodeId;
        GUID publishedRevisionNodeId;
    };
    struct PostingSiteInfo {
        NodeRef node;
        uint64_t publicationCount = 0;
        uint64_t manuscriptCount = 0;
        int64_t charCount = 0;
        uint64_t uniqueWorkCount = 0;
        uint64_t uniqueRevisionCount = 0;
        uint64_t uniqueRevisionManuscriptCount = 0;
        int64_t uniqueRevisionCharCount = 0;
    };
    struct PublicationInfo {
        NodeRef postingSite;
        std::optional<NodeRef> publicationNode;
        NodeRef publishedRevision;
        std::optional<NodeRef> revision;
        std::string postingSiteDisplayName, publishedDisplayName, revisionDisplayName;
        std::string synopsis, tagsJson, publicationState;
        int64_t firstPublishedAt = 0;
        uint64_t manuscriptCount = 0;
        int64_t charCount = 0;
    };
    struct PostingSitePage {
        std::optional<NodeRef> postingSiteRoot;
        std::vector<PostingSiteInfo> postingSites;
        uint32_t limit = 0;
        std::string cursor, nextCursor;
        bool hasMore = false;
    };
    struct PublicationPage {
        PostingSiteInfo postingSite;
        std::vector<PublicationInfo> publications;
        uint32_t limit = 0;
        std::string cursor, nextCursor;
        bool hasMore = false;
    };

    // Title and kind searches.
    struct NodeSearchRequest {
        GUID baseNodeId;
        std::string query; // the kind name for the kind search
        uint32_t limit = 0;
        std::string cursor;
    };
    struct NodeSearchPage {
        PermissionInfo permission;
        bool limited = false;
        NodeRef base;
        std::string query;
        std::vector<NodeRef> matches;
        std::string nextCursor;
    };
    enum class NodeSearchKind : uint32_t { Title = 1, Kind = 2 };
    struct NodeSearchCursor {
        int64_t searchId = 0;
        uint64_t offset = 0;
        bool valid = false;
    };

    struct OpenNodeResult {
        PermissionInfo permission;
        bool requested = false;
        NodeRef node;
        std::optional<int64_t> line;
        std::optional<int64_t> column;
    };

    // Consultation history.
    struct HistoryRequest {
        uint32_t limit = 0;
        std::string cursor;
        uint32_t userMaxChars = 0;
        uint32_t assistantMaxChars = 0;
        bool includeFullLastAssistant = false;
    };
    struct ConsultationHistoryMessage {
        uint64_t utcTimestamp = 0;
        std::string role;
        std::string text;
        bool truncated = false;
        bool fullLastAssistant = false;
    };
    struct ConsultationHistoryPage {
        std::vector<ConsultationHistoryMessage> messages; // oldest first
        uint32_t limit = 0;
        std::string cursor;
        std::string nextCursor;
        bool hasMore = false;
    };

    // AI memos, tasks and orders.
    struct AiMemoEntry {
        NodeRef node;
        std::optional<GUID> parentNodeId;
        NodeRef anchor; // unfilled when the anchor is gone or not open to the agent
        std::string status;
        int64_t statusUpdatedAt = 0;
        std::vector<NodeRef> anchorPath; // empty unless asked for
    };
    struct StatusUpdateRequest {
        GUID nodeId;
        std::string status;
    };
    struct MemoRequest {
        GUID parent;
        std::string displayName;
        std::string body;
    };
    struct AiMemoContent {
        bool hidden = false;
        NodeRef node;
        std::string status = "active";
        int64_t statusUpdatedAt = 0;
        std::string content;
        uint32_t nextLineOffset = 0;
        bool hasMore = false;
    };
    struct AiMemoStatus {
        bool hidden = false;
        NodeRef node;
        std::string status = "active";
        int64_t statusUpdatedAt = 0;
    };
    struct NodeAiWorkStatus {
        PermissionInfo permission;
        NodeRef node;
        std::string status;
        int64_t statusUpdatedAt = 0;
    };
    struct CreatedMemo {
        PermissionInfo permission;
        NodeRef node;
    };
    // Searches and the tree pages: permission is filled when the base or revision lies
    // outside the consulted revision and the filter refuses it.
    struct AiMemoSearchPage {
        PermissionInfo permission;
        bool noHit = false;
        std::string noHitReason;
        NodeRef base;
        std::string query;
        uint32_t limit = 0;
        std::string cursor;
        std::vector<AiMemoEntry> matches;
        std::string nextCursor;
        bool hasMore = false;
    };
    struct AiOrdersRequest {
        std::optional<GUID> revision;
        uint32_t limit = 0;
        std::string cursor;
    };
    struct AiMemoTreeRequest {
        std::optional<GUID> revision;
        uint32_t maxNodes = 0;
        std::string cursor;
        bool includePaths = false;
    };
    struct AiMemoTreePage {
        PermissionInfo permission;
        bool noHit = false;
        std::string noHitReason;
        NodeRef revision;
        uint32_t limit = 0;
        std::string cursor;
        std::vector<AiMemoEntry> entries;
        std::string nextCursor;
        bool hasMore = false;
    };
    struct ImageMemoRequest {
        GUID parent;
        std::string displayName;
        std::string generatedImagePath;
        std::string body;
        std::string prompt;
    };
    struct CreatedImageMemo {
        PermissionInfo permission;
        NodeRef node;
        GUID mediaId;
        std::string errorCode; // "invalid_arguments" when the image was refused
        std::string errorMessage;
    };

    // Contests.
    struct KoboSummary {
        NodeRef node;
        std::string entryRoute;
        std::optional<NodeRef> postingSite;
        int64_t entryStartAt = 0;
        int64_t entryEndAt = 0;
        std::optional<int64_t> requirementMinCharCount;
        std::optional<int64_t> requirementMaxCharCount;
        std::optional<std::string> requirementText;
        std::string entryPeriodStatus;
        uint64_t eventCount = 0;
        uint64_t entryCount = 0;
        uint64_t manuscriptCount = 0;
        int64_t charCount = 0;
    };
    struct KoboEntryRow {
        std::optional<NodeRef> entryNode;
        std::optional<NodeRef> postingSite;
        NodeRef publishedRevision;
        std::optional<NodeRef> revision;
        std::string postingSiteDisplayName, publishedDisplayName, revisionDisplayName;
        uint64_t manuscriptCount = 0;
        int64_t charCount = 0;
        std::string entryStatus;
    };
    struct KoboEventRow {
        GUID eventId;
        std::optional<NodeRef> eventNode;
        std::string eventName;
        std::string timingText;
        int64_t rangeStartAt = 0;
        int64_t rangeEndAt = 0;
        bool active = false;
    };
    struct KoboEventInput {
        std::string eventName;
        std::optional<std::string> timingText, rangeStartDate, rangeEndDate;
    };
    struct KoboCreateRequest {
        std::string displayName;
        std::optional<std::string> entryRoute;
        std::optional<GUID> postingSiteNodeId;
        std::optional<std::string> entryStartAt, entryEndAt;
        std::optional<int64_t> requirementMinCharCount, requirementMaxCharCount;
        std::optional<std::string> requirementText, koboUrl, announcementUrl;
        std::vector<KoboEventInput> events;
    };
    struct KoboEventPeriodRequest {
        GUID koboNodeId;
        std::string eventId;
        std::string rangeStartDate;
        std::string rangeEndDate;
    };
    struct KoboPage {
        std::optional<NodeRef> koboRoot;
        uint32_t limit = 0;
        std::string cursor;
        std::vector<KoboSummary> kobos;
        std::string nextCursor;
        bool hasMore = false;
    };
    struct KoboDetail {
        KoboSummary kobo;
        std::vector<KoboEntryRow> entries;
    };
    struct KoboEvents {
        KoboSummary kobo;
        std::vector<KoboEventRow> events;
    };
    struct KoboEventUpdate {
        KoboSummary kobo;
        KoboEventRow event;
    };

    // std::invalid_argument "MCP ProviderのAIメモ仮想ツリーが指定されていません。" for a null memo tree.
    KolvaAgent2McpProvider(KolvaWorkspaceSession* session, KolvaAgent2RuleProvider* ruleProvider,
                           KolvaAgent2McpSecurityFilter* securityFilter, KolvaAgent2HistoryStore* historyStore,
                           KolvaAgent2VirtualAgentMemoTree* memoTree);
    ~KolvaAgent2McpProvider();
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

    // Deletes one generated PNG that passes the generated-image path rules (below); never
    // fails towards the caller.
    void deleteGeneratedImage(const std::string& path) noexcept;

    KolvaAgent2RuleProvider* ruleProvider() const { return m_ruleProvider; }

    // Tool members.
    UserGuidance getUserGuidance();
    std::vector<SkillListEntry> listSkills(KolvaAgent2RuleType type);
    SkillInfo getSkill(KolvaAgent2RuleType type, const std::string& skillId);
    RecallResult recallAgentMemory(const RecallRequest& request);
    AgentMemoryProposalResult proposeAgentMemory(const AgentMemoryProposal& request);
    uint32_t sessionFilterAgentMemory(const MemoryFilterRequest& request);

    ConsultationSummary getSummary(const GUID& nodeId);
    CurrentNodeDisplayName getCurrentNodeDisplayName();
    CurrentWork getCurrentWork();
    std::vector<NodeRef> getWorksList();
    RevisionList getRevisionList(std::optional<GUID> workNodeId);
    RevisionRoots getRevisionRoots(std::optional<GUID> revisionNodeId);
    AdjacentRevision getPrevRevision(std::optional<GUID> revisionNodeId);
    AdjacentRevision getNextRevision(std::optional<GUID> revisionNodeId);
    ChildrenPage getChildren(const ChildrenRequest& request);
    Subtree getSubtree(const SubtreeRequest& request);
    NodeSummary getNodeSummary(const GUID& nodeId);
    NodeContent getNodeContent(const NodeContentRequest& request);
    OpenNodeResult openNode(const OpenNodeRequest& request);
    NodeRelation getNodeRelation(const GUID& nodeId);
    MetricsReport getMetrics(std::optional<GUID> nodeId);
    PostingSitePage getPostingSites(const PageRequest& request);
    PublicationPage getPostingSitePublications(const PublicationsRequest& request);
    PublicationInfo getPostingSitePublication(const PublicationRequest& request);
    TextSearchPage searchText(const NodeSearchRequest& request);
    NodeSearchPage findNodeByTitle(const NodeSearchRequest& request);
    NodeSearchPage findNodeByKind(const NodeSearchRequest& request);
    ConsultationHistoryPage getRecentConsultationHistory(const HistoryRequest& request);

    AiMemoContent getAiMemo(const NodeContentRequest& request);
    AiMemoStatus getAiMemoStatus(const GUID& nodeId);
    AiMemoStatus updateAiMemoStatus(const StatusUpdateRequest& request);
    NodeAiWorkStatus getNodeAiWorkStatus(const GUID& nodeId);
    NodeAiWorkStatus updateNodeAiWorkStatus(const StatusUpdateRequest& request);
    CreatedMemo putMemo(const MemoRequest& request);
    CreatedMemo putAiTask(const MemoRequest& request);
    AiMemoSearchPage findAiMemos(const NodeSearchRequest& request);
    AiMemoSearchPage findAiTasks(const NodeSearchRequest& request);
    AiMemoTreePage getUnresolvedAiOrders(const AiOrdersRequest& request);
    AiMemoTreePage getAiMemoTree(const AiMemoTreeRequest& request);
    CreatedImageMemo putImageMemo(const ImageMemoRequest& request);

    KoboPage getKobos(const PageRequest& request);
    KoboDetail getKobo(const GUID& koboNodeId);
    KoboEvents getKoboEvents(const GUID& koboNodeId);
    NodeRef createKobo(const KoboCreateRequest& request);
    KoboEventUpdate updateKoboEventPeriod(const KoboEventPeriodRequest& request);

    // The walk budget of one search call (one second); tests shorten it.
    void setSearchBudgetForTest(std::chrono::steady_clock::duration budget);

    // Rises with every outline notification and every change of the filter's scope or
    // grants: a cached page or search built under an older version is rebuilt.
    uint64_t sourceVersion() const;

private:
    // What one tool call judges with, copied once at its start.
    struct CallState {
        uint32_t currentNode = ~0u;
        KolvaAgent2McpFilterState filter;
    };
    // The two entry checks (session, outline), then the copies.
    CallState _beginCall(KolvaOutlineState*& outline) const;
    // The current node's judgement of one node (facts read once per call).
    KolvaAgent2McpJudgement _judge(const CallState& call, const KolvaOutlineState* outline, uint32_t node,
                                   KolvaAgent2McpVaultFacts& facts) const;
    AdjacentRevision _adjacentRevision(std::optional<GUID> revisionNodeId, bool previous);

    // The visible children of one parent as the last get_children saw them.
    struct ChildrenCacheEntry {
        GUID parentNodeId;
        uint64_t sourceVersion = 0;
        std::vector<std::pair<uint32_t, bool>> children; // index, awaitingApproval
    };
    ChildrenCacheEntry _buildChildrenCache(const CallState& call, const KolvaOutlineState* outline,
                                           uint32_t parent) const;

    // One cached title or kind search: its matches so far and the walk's stack.
    struct NodeSearchCacheEntry {
        int64_t searchId = 0;
        NodeSearchKind searchKind = NodeSearchKind::Title;
        uint32_t currentNode = ~0u; // later pages judge against the node the search began at
        GUID baseNodeId;
        std::string query;
        uint32_t limit = 0;
        std::vector<NodeRef> matches;
        std::vector<uint32_t> pending; // last = next to visit
        bool finished = false;
        uint64_t lastUsed = 0;
    };
    // Where a body search stands: candidates the vault returned and not yet examined (the
    // next one, when any, is one the agent could see when it was judged), and the vault
    // position after them.
    struct TextSearchPosition {
        std::vector<GUID> pending; // last = next
        uint32_t offset = 0;
        int64_t afterRowId = 0;
        bool exhausted = false;
    };
    // One cached body search: its position after each of its last pages, by the count of
    // matches served, which is what its cursors name.
    struct TextSearchCacheEntry {
        int64_t searchId = 0;
        uint32_t currentNode = ~0u;
        GUID baseNodeId;
        std::string query;
        std::map<uint64_t, TextSearchPosition> positions;
        uint64_t lastUsed = 0;
    };
    NodeSearchPage _findNodes(const NodeSearchRequest& request, NodeSearchKind kind);
    CreatedMemo _putAgentMemo(const MemoRequest& request, uint32_t kind);
    // The start of every new memo, inside the caller's bulk so that the parent is judged
    // under the state the memo is added to: the parent's index, or kNoNodeIndex when
    // nothing may be written; then permission says why (an unknown parent is hidden) and
    // the bulk is committed.
    uint32_t _judgeMemoParent(const CallState& call, const KolvaOutlineState* outline, const GUID& parentId,
                              KolvaBulkPersistenceGuard& bulk, PermissionInfo& permission) const;
    AiMemoSearchPage _findAgentMemos(const NodeSearchRequest& request, uint32_t kind);
    // The open orders (openOrdersOnly: active AI orders) and the memo tree: one page of the
    // revision's memos in tree order, badCursor and badRevision the call's complaints.
    AiMemoTreePage _memoTreePage(std::optional<GUID> revisionNodeId, uint32_t requestedLimit, const std::string& cursor,
                                 bool openOrdersOnly, bool includePaths, const char* badCursor,
                                 const char* badRevision);

    // Counts outline notifications for the source version (UI thread).
    class OutlineVersionObserver : public IOutlineObserver {
    public:
        void onOutlineChanged(uint32_t) override { ++count; }
        std::atomic<uint64_t> count{0};
    };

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
    std::optional<ChildrenCacheEntry> m_childrenCache;
    int64_t m_nextNodeSearchId = 1;
    uint64_t m_nodeSearchUseCounter = 0;
    std::map<int64_t, NodeSearchCacheEntry> m_nodeSearches;
    int64_t m_nextTextSearchId = 1;
    uint64_t m_textSearchUseCounter = 0;
    std::map<int64_t, TextSearchCacheEntry> m_textSearches;
    std::chrono::steady_clock::duration m_searchBudget = std::chrono::seconds(1);

    // Registered with the session for the provider's life.
    OutlineVersionObserver m_outlineVersion;
};

// A paging cursor that is a plain position: "" is 0, else ASCII digits only (leading
// zeros allowed) fitting 64 bits; std::runtime_error(message) otherwise.
uint64_t s_parseChildrenCursor(const std::string& cursor, const char* message);

KolvaAgent2McpProvider::TextSearchCursor s_parseTextSearchCursor(const std::string& text);
std::string s_makeTextSearchCursor(const KolvaAgent2McpProvider::TextSearchCursor& cursor);
// The snippet pieces around the first occurrence of query (48 UTF-16 units each side,
// "..." where the body goes on); a cut never splits a surrogate pair.
std::vector<KolvaAgent2McpProvider::TextSearchFragment> s_makeTextSearchFragments(const std::string& body,
                                                                                 const std::string& query);

// "YYYY-MM-DD" of a FILETIME in the local time zone.
std::string s_formatMcpLocalDate(int64_t fileTime);

// The generated-image path rules shared by put_image_memo and the clean-up: an absolute
// POSIX path (leading "/") whose name ends in ".png" (ASCII case ignored) and whose real
// path, links resolved, lies inside the real root by whole components (case-sensitive).
// An empty root refuses every path. Returns the real path; std::invalid_argument with
// "生成画像pathが空です。", "生成画像pathは絶対pathで指定してください。",
// "生成画像pathが不正です。" (outside the root, or not resolvable) or
// "生成画像はPNGで指定してください。".
std::filesystem::path s_validateGeneratedImagePath(const std::filesystem::path& root, const std::string& path);
// Opens the checked path without following a link and without blocking (a FIFO answers at
// once) and reads it whole; anything but a regular file is std::invalid_argument
// "生成画像ファイルが見つかりません。".
std::vector<uint8_t> s_readGeneratedImageFile(const std::filesystem::path& realPath);
// "<img src=\"<media id>\">", then "\n\n" + body, then "\n\n生成プロンプト:\n" + prompt (each when not empty).
std::string s_makeImageMemoBody(const GUID& mediaId, const std::string& body, const std::string& prompt);

// The first maxChars characters (UTF-8 lead bytes counted; a stray continuation byte counts
// as one) and the marker, or the text unchanged when it is short enough.
std::pair<std::string, bool> s_truncateUtf8Text(const std::string& text, uint64_t maxChars,
                                                const std::string& marker);

// Contest dates. "YYYY-MM-DDTHH:MM:SS±HH:MM" ('t' allowed as separator) to UTC FILETIME;
// "YYYY-MM-DD" as a local day (start 00:00:00.000 or end 23:59:59.999) to UTC FILETIME.
// std::runtime_error(message) on any fault; fields are checked, never rolled over.
int64_t s_parseMcpDateTime(const std::string& text, const char* message);
int64_t s_parseMcpDate(const std::string& text, bool endOfDay, const char* message);
// 28 … 31; 0 for a month outside 1 … 12.
int s_daysInMonth(int year, int month);

// {"offset":…,"searchId":…} of a cached title or kind search.
KolvaAgent2McpProvider::NodeSearchCursor s_parseNodeSearchCursor(const std::string& text);
std::string s_makeNodeSearchCursor(int64_t searchId, uint64_t offset);

// {source, confidence} after defaults; std::runtime_error for a mismatched pair.
std::pair<std::string, std::string> s_validateAgentMemorySource(const std::string& source,
                                                                const std::string& confidence);
std::vector<std::string> s_readTargetProvidersArgument(const nlohmann::json& arguments);
std::vector<GUID> s_readMemoryIdsArgument(const nlohmann::json& arguments);
