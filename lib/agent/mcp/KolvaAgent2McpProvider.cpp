// The MCP provider's state and catalog, and the guidance, skill and Agent Memory tools.
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "core/KolvaGuidText.h"
#include "core/KolvaJsonText.h"
#include "model/outline/KolvaNodeKind.h"
#include "platform/KolvaDebugOutput.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <stdexcept>

using nlohmann::json;

namespace {

namespace Kind = KolvaNodeKind;

// Holds the MCP provider's shared state and serves the tool catalog and the guidance, skill and
// Agent Memory tools. The constructor registers an outline observer with the session and the
// destructor removes it. The setters and getters read or write the current node, conversation,
// provider name, image root and hidden memory ids under m_stateMutex, and a new conversation also
// empties the per-conversation caches and the filter's temporary grants. getUserGuidance starts
// with _beginCall, judges the current node with the copied filter state, and picks one
// GuidanceCase from the node chain through s_chooseGuidance. The Agent Memory tools go straight to
// the session: recall filters approved memories, propose saves a pending one and reads it back,
// and the session filter hides ids until the conversation changes.
struct GuidanceCase {
    const char* context;
    const char* addedSkill; // null when none
    const char* content;
};

// Each case gives the context name returned to the agent, a skill added after sorvandel-app-usage
// when not null, and the text returned as content.
const GuidanceCase kGenericOutline{"generic_outline", nullptr,
    "ここは`汎用アウトライン`です。作品に属さない自由なメモや資料を置けます。作品の本文は`作品管理`の`作品`内の`原稿`へ、"
    "設定資料は`設定`へ置くと、執筆メトリクスや相談範囲で扱いやすくなります。"};
const GuidanceCase kWorksRoot{"works_root", nullptr,
    "`作品管理`から新しい`作品`を作れます。作品の中に`リビジョン`を作り、その下の`原稿`に本文を、`設定`に登場人物や世界観を、"
    "`バインダー`に自由なメモを置きます。作品ごとの`雑記帳`も使えます。"};
const GuidanceCase kWorkWithoutRevision{"work_without_revision", nullptr,
    "ここは`作品`内ですが、まだ作業対象の`リビジョン`の外です。本文や設定は`リビジョン`の下で管理します。作品全体のメモは`雑記帳`へ、"
    "締め切りや`目標文字数`は作品の設定で指定でき、`執筆メトリクス`に反映されます。"};
const GuidanceCase kSettings{"settings", "sorvandel-relationship-graph",
    "`設定`は複雑になりやすい場所です。登場人物や勢力の正本は台帳に置き、`関係図`には`リンクノード`として配置して、"
    "`文脈ノード`でつなぎます。リンクノード同士を直接つなぐことはできません。"};
const GuidanceCase kManuscript{"manuscript", "sorvandel-metrics",
    "`原稿ノード`は本文を書く場所です。執筆を始めるときと終えるときに`打刻`ボタンか`F5`で`執筆開始日時`と`執筆終了日時`を記録すると、"
    "作品の`締め切り`や`目標文字数`と合わせて`執筆メトリクス`に反映されます。"};
const GuidanceCase kManuscripts{"manuscripts", nullptr,
    "`原稿`配下です。章や話ごとに`原稿フォルダー`でまとめられます。`原稿フォルダー`や`ユーザーノート`の本文は原稿の文字数に数えません。"};
const GuidanceCase kBinder{"binder", nullptr,
    "`バインダー`は`リビジョン`に紐づいた自由帳です。構想メモや資料を置けます。作品全体のメモは`雑記帳`へ、作品外のメモは`汎用アウトライン`へ置けます。"};
const GuidanceCase kPosting{"posting", "sorvandel-posting",
    "`投稿サイト管理`は`公開原稿`を投稿サイトごとに管理する場所です。投稿サイトから見えるのは`公開原稿`に指定した`リビジョン`だけです。"};
const GuidanceCase kKobo{"kobo", "sorvandel-kobo",
    "`公募管理`は`公開原稿`を公募へ応募するための管理場所です。応募期間やイベントの日程を登録し、応募する`公開原稿`を選べます。"};
const GuidanceCase kUnknown{"unknown", nullptr,
    "現在位置から専用の案内を決められませんでした。相談したいノードをツリーで選んでから、もう一度お尋ねください。"};
const GuidanceCase kRevision{"revision", nullptr,
    "ここは`リビジョン`内です。本文は`原稿`へ、登場人物や世界観は`設定`へ、自由なメモは`バインダー`へ置きます。"};

bool s_chainHas(const KolvaAgent2McpNodeChain& chain, uint32_t kind)
{
    return s_mcpChainFind(chain, kind) != nullptr;
}

// The first matching test wins, so order matters: a Setting node under a work but outside any
// revision gets work_without_revision, not settings. The posting and contest cases look only at
// the front kind, and the last two split what remains by whether a Revision is in the chain. The
// chain must not be empty; getUserGuidance checks this first.
const GuidanceCase& s_chooseGuidance(const KolvaAgent2McpNodeChain& chain)
{
    const uint32_t kind = chain.front().kind;
    if (kind == Kind::GenericRoot || kind == Kind::Generic)
        return kGenericOutline;
    if (kind == Kind::NovelRoot || kind == Kind::WorksRoot)
        return kWorksRoot;
    const bool inRevision = s_chainHas(chain, Kind::Revision);
    if (s_chainHas(chain, Kind::Works) && !inRevision)
        return kWorkWithoutRevision;
    if (s_chainHas(chain, Kind::Setting))
        return kSettings;
    // Under ManuscriptsRoot, a front node of kind Manuscript gets manuscript, and any other node
    // there, such as a folder, gets manuscripts.
    if (s_chainHas(chain, Kind::ManuscriptsRoot))
        return kind == Kind::Manuscript ? kManuscript : kManuscripts;
    if (s_chainHas(chain, Kind::Binder))
        return kBinder;
    if (kind == Kind::PostingSiteRoot || kind == Kind::PostingSite || kind == Kind::PostingSitePublication)
        return kPosting;
    if (kind == Kind::KoboRoot || kind == Kind::Kobo || kind == Kind::KoboEntry || kind == Kind::KoboEvent)
        return kKobo;
    if (!inRevision)
        return kUnknown;
    return kRevision;
}

// Only Simple and Detail pass; any other enum value, for example one cast from an unchecked
// integer, throws before skills are built.
void s_requireRuleType(KolvaAgent2RuleType type)
{
    if (type != KolvaAgent2RuleType::Simple && type != KolvaAgent2RuleType::Detail)
        throw std::runtime_error("無効なルール種別です。");
}

} // namespace

// The memo tree is required because setCurrentNode uses it without a check. A null session is
// allowed here: no observer is registered, and the calls that check m_session then throw.
KolvaAgent2McpProvider::KolvaAgent2McpProvider(KolvaWorkspaceSession* session, KolvaAgent2RuleProvider* ruleProvider,
                                               KolvaAgent2McpSecurityFilter* securityFilter,
                                               KolvaAgent2HistoryStore* historyStore,
                                               KolvaAgent2VirtualAgentMemoTree* memoTree)
    : m_ruleProvider(ruleProvider), m_securityFilter(securityFilter), m_historyStore(historyStore),
      m_memoTree(memoTree), m_session(session)
{
    if (memoTree == nullptr)
        throw std::invalid_argument("MCP ProviderのAIメモ仮想ツリーが指定されていません。");
    // From here on, m_outlineVersion counts outline notifications for sourceVersion.
    if (m_session != nullptr)
        m_session->addOutlineObserver(&m_outlineVersion);
}

KolvaAgent2McpProvider::~KolvaAgent2McpProvider()
{
    // Removes the observer that lives inside this object from the same session it was added to.
    if (m_session != nullptr)
        m_session->removeOutlineObserver(&m_outlineVersion);
}

// A fixed list, rebuilt on each call. The third field is readOnly, and it is false for the tools
// that save or change state: the memory proposal, the session filter, the two status updates,
// put_memo, put_ai_task, create_kobo and update_kobo_event_period.
std::vector<KolvaAgent2McpProvider::ToolInfo> KolvaAgent2McpProvider::listTools()
{
    return {
        {"get_user_guidance", "Get context-aware Sorvandel guidance for the user's current selected node.", true},
        {"get_grand_rule", "Get Sorvandel consultation grand rule.", true},
        {"get_skill_list", "List Sorvandel consultation skills.", true},
        {"get_skill", "Get one Sorvandel consultation skill.", true},
        {"recall_agent_memory", "Recall approved Sorvandel Agent Memory entries for the current provider.", true},
        {"propose_agent_memory", "Propose a Sorvandel Agent Memory change as pending approval.", false},
        {"session_filter_agent_memory", "Hide noisy Agent Memory entries only for this consultation session.", false},
        {"get_summary", "Get the current consultation summary.", true},
        {"get_current_node_display_name", "Get the current node display name.", true},
        {"get_current_work", "Get the current work context and scope-allowed roots.", true},
        {"get_works_list", "Get AI-visible works.", true},
        {"get_revision_list", "Get revisions in the current work.", true},
        {"get_revision_roots", "Get structural roots for the current revision.", true},
        {"get_prev_revision", "Get the previous revision in the same draft.", true},
        {"get_next_revision", "Get the next revision in the same draft.", true},
        {"get_children", "Get direct child nodes.", true},
        {"get_subtree", "Get a bounded node subtree.", true},
        {"get_node_summary", "Get one node summary without body text.", true},
        {"get_node_content", "Get one node body.", true},
        {"open_node", "Navigate to a node in Sorvandel.", true},
        {"get_recent_consultation_history",
         "Get recent user/assistant consultation messages for follow-up references.", true},
        {"get_metrics", "Get manuscript writing metrics for the current or specified revision.", true},
        {"get_node_relation", "Get link and relationship metadata for one node.", true},
        {"find_node_by_title", "Find nodes under a base node by title/display-name substring.", true},
        {"find_node_by_kind", "Find nodes under a base node by public kind.", true},
        {"find_ai_memos", "Find AI memo nodes under a base node.", true},
        {"find_ai_tasks", "Find AI task memo nodes under a base node.", true},
        {"search_text", "Search body text under a base node using the existing Sorvandel document search.", true},
        {"get_ai_memo", "Get body text for one AI memo or AI task memo as line-windowed content.", true},
        {"get_ai_memo_status", "Get status metadata for one AI memo, AI task memo, or AI order memo.", true},
        {"update_ai_memo_status",
         "Update status metadata for one exact AI memo, AI task memo, or AI order memo node.", false},
        {"get_node_ai_work_status", "Get AI work status metadata for one ordinary user-defined node.", true},
        {"update_node_ai_work_status", "Update AI work status metadata for one exact ordinary user-defined node.",
         false},
        {"get_unresolved_ai_orders", "Get unresolved AI order memo nodes.", true},
        {"get_ai_memo_tree", "Get the virtual AI memo tree for a revision.", true},
        {"put_memo", "Add an AI consultation memo as a child of the specified node.", false},
        {"put_ai_task", "Add an AI task memo used as a durable task anchor for multi-turn consultation.", false},
        {"get_posting_sites", "Get posting site metadata.", true},
        {"get_posting_site_publications", "Get publication metadata rows for one posting site.", true},
        {"get_posting_site_publication", "Get one publication metadata row for one posting site.", true},
        {"get_kobos", "Get kobo metadata.", true},
        {"get_kobo", "Get one kobo metadata payload including entry summaries.", true},
        {"get_kobo_events", "Get event metadata rows for one kobo.", true},
        {"create_kobo", "Create a kobo with event metadata.", false},
        {"update_kobo_event_period", "Update a kobo event's date range from explicit YYYY-MM-DD dates.", false},
    };
}

void KolvaAgent2McpProvider::setCurrentNode(uint32_t nodeIndex)
{
    {
        std::lock_guard lock(m_stateMutex);
        // Returns early when the node is unchanged, so the memo tree is retargeted only on a real
        // change.
        if (nodeIndex == m_currentNode)
            return;
        m_currentNode = nodeIndex;
    }
    uint32_t target = kNoNodeIndex;
    // The revision is looked up after the lock is released, through the memo tree's own session.
    // An unset or dead node, or a missing outline, sets kNoNodeIndex as the target.
    const KolvaOutlineState* outline = m_memoTree->session()->outlineState();
    if (nodeIndex != kNoNodeIndex && outline != nullptr && outline->isAlive(nodeIndex))
        target = s_findAncestorOrSelfOfKind(outline, nodeIndex, Kind::Revision);
    m_memoTree->setTargetRevision(target);
}

void KolvaAgent2McpProvider::setConversationId(const GUID& conversationId)
{
    {
        std::lock_guard lock(m_stateMutex);
        // Setting the same id again keeps the caches, the hidden ids and the filter's grants.
        if (conversationId == m_conversationId)
            return;
        m_conversationId = conversationId;
        m_childrenCache.reset();
        m_nodeSearches.clear(); // the counters go on: identifiers are never reused
        m_textSearches.clear();
        m_sessionHiddenMemoryIds.clear();
    }
    // The grants are cleared after the lock is released, so the filter is not called while
    // m_stateMutex is held.
    if (m_securityFilter != nullptr)
        m_securityFilter->clearTemporaryGrants();
}

void KolvaAgent2McpProvider::setProviderName(const std::string& providerName)
{
    std::lock_guard lock(m_stateMutex);
    m_providerName = providerName;
}

void KolvaAgent2McpProvider::setGeneratedImageRoot(const std::filesystem::path& root)
{
    std::lock_guard lock(m_stateMutex);
    m_generatedImageRoot = root;
}

uint32_t KolvaAgent2McpProvider::currentNode() const
{
    std::lock_guard lock(m_stateMutex);
    return m_currentNode;
}

GUID KolvaAgent2McpProvider::conversationId() const
{
    std::lock_guard lock(m_stateMutex);
    return m_conversationId;
}

std::string KolvaAgent2McpProvider::providerName() const
{
    std::lock_guard lock(m_stateMutex);
    return m_providerName;
}

std::vector<GUID> KolvaAgent2McpProvider::sessionHiddenMemoryIds() const
{
    std::lock_guard lock(m_stateMutex);
    // Returns a copy, so recallAgentMemory can scan it after the lock is released.
    return m_sessionHiddenMemoryIds;
}

// currentNode() takes m_stateMutex itself, so this method must not be called while that mutex is
// held. A missing session or outline is reported before a missing filter, and the snapshot fixes
// the filter's state for the whole call.
KolvaAgent2McpProvider::CallState KolvaAgent2McpProvider::_beginCall(KolvaOutlineState*& outline) const
{
    if (m_session == nullptr)
        throw std::runtime_error("Agent2 MCP Providerのセッションがありません。");
    outline = m_session->outlineState();
    if (outline == nullptr)
        throw std::runtime_error("Agent2 MCP Providerのアウトラインがありません。");
    CallState state;
    state.currentNode = currentNode();
    if (m_securityFilter == nullptr)
        throw std::runtime_error("Agent2 MCP SecurityFilterが初期化されていません。");
    state.filter = m_securityFilter->snapshot();
    return state;
}

KolvaAgent2McpProvider::UserGuidance KolvaAgent2McpProvider::getUserGuidance()
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    if (call.currentNode == kNoNodeIndex || !outline->isAlive(call.currentNode))
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    KolvaAgent2McpVaultFacts facts(outline->persistence());
    // The current node is judged as both the consulting node and the target.
    const KolvaAgent2McpJudgement judgement =
        s_judgeMcpNode(call.filter, outline, call.currentNode, call.currentNode, facts);
    UserGuidance guidance;
    // A hidden current node returns only hidden = true, with no context, content or skills.
    if (judgement.access == KolvaAgent2McpAccess::Hidden) {
        guidance.hidden = true;
        return guidance;
    }
    // Out of scope does not stop the guidance: it only names places of the outline.
    const KolvaAgent2McpNodeChain chain = outline->readNodes(
        [&](const KolvaOutlineState::NodeStore& nodes) { return s_mcpNodeChain(nodes, call.currentNode); });
    if (chain.empty())
        throw std::runtime_error("Agent2 MCPの現在ノードが見つかりません。");
    // A node of a work that does not allow AI gets its guidance without being named.
    if (judgement.permission.requiredScope != "work_ai_permission")
        guidance.currentNode = s_nodeRefOf(outline, call.currentNode);
    guidance.description = "現在位置に応じたSorvandelの操作案内です。";
    // sorvandel-app-usage always comes first; the chosen case may add one more skill after it.
    guidance.recommendedSkills = {"sorvandel-app-usage"};
    const GuidanceCase& chosen = s_chooseGuidance(chain);
    guidance.context = chosen.context;
    guidance.content = chosen.content;
    if (chosen.addedSkill != nullptr)
        guidance.recommendedSkills.emplace_back(chosen.addedSkill);
    return guidance;
}

std::vector<KolvaAgent2McpProvider::SkillListEntry> KolvaAgent2McpProvider::listSkills(KolvaAgent2RuleType type)
{
    s_requireRuleType(type);
    std::vector<SkillListEntry> list;
    // Simple rules offer no skills, so the list is empty; Detail lists every built skill's id and
    // description.
    if (type == KolvaAgent2RuleType::Simple)
        return list;
    for (const SkillInfo& skill : s_buildAgent2Skills())
        list.push_back({skill.skillId, skill.description});
    return list;
}

KolvaAgent2McpProvider::SkillInfo KolvaAgent2McpProvider::getSkill(KolvaAgent2RuleType type,
                                                                   const std::string& skillId)
{
    s_requireRuleType(type);
    // Under Simple every id ends in the not-found error, even one that exists under Detail.
    if (type == KolvaAgent2RuleType::Detail) {
        for (SkillInfo& skill : s_buildAgent2Skills()) {
            if (skill.skillId == skillId)
                return std::move(skill);
        }
    }
    throw std::runtime_error("指定されたAgent2 Skillが見つかりません。");
}

KolvaAgent2McpProvider::RecallResult KolvaAgent2McpProvider::recallAgentMemory(const RecallRequest& request)
{
    if (m_session == nullptr)
        throw std::runtime_error("Agent2 MCP Providerのセッションがありません。");
    // The provider name and hidden ids are copied under the lock before the session is asked, so
    // the session is called without m_stateMutex held.
    const std::string provider = providerName();
    const std::vector<GUID> hidden = sessionHiddenMemoryIds();
    const KolvaAgentMemoryPrompt prompt = m_session->buildAgentMemoryPrompt(provider);
    // 0 or anything above 20 becomes 20: limit 50 gives 20, and limit 5 gives 5.
    const uint32_t limit = (request.limit == 0 || request.limit > 20) ? 20 : request.limit;
    RecallResult result;
    // The pending count comes from the prompt as is, and the query, the limit and the hidden ids
    // do not change it.
    result.pendingMemoryCount = prompt.pendingCount;
    for (const KolvaAgentMemory& memory : prompt.activeMemories) {
        // The limit is checked before each memory, so the loop stops as soon as limit memories are
        // kept.
        if (result.memories.size() >= limit)
            break;
        if (std::find(hidden.begin(), hidden.end(), memory.memoryId) != hidden.end())
            continue;
        // A non-empty query must appear as an exact byte substring of the display name or the
        // body, with no case folding.
        if (!request.query.empty() && memory.displayName.find(request.query) == std::string::npos &&
            memory.body.find(request.query) == std::string::npos)
            continue;
        result.memories.push_back(memory);
    }
    return result;
}

std::pair<std::string, std::string> s_validateAgentMemorySource(const std::string& source,
                                                                const std::string& confidence)
{
    // "user" is read as "user_explicit", and an empty field takes its default from the other one.
    // ("", "") gives ("ai_proposed", "ai_inferred"), ("user", "") gives ("user_explicit",
    // "user_stated"), and ("user", "ai_inferred") throws. A source other than these two is kept
    // with whatever confidence is given.
    std::string s = source == "user" ? "user_explicit" : source;
    if (s.empty())
        s = confidence == "user_stated" ? "user_explicit" : "ai_proposed";
    std::string c = confidence;
    if (c.empty())
        c = s == "user_explicit" ? "user_stated" : "ai_inferred";
    if (s == "user_explicit" && c != "user_stated")
        throw std::runtime_error("Agent Memoryのsource=userにはconfidence=user_statedを指定してください。");
    if (s == "ai_proposed" && c != "ai_inferred")
        throw std::runtime_error("Agent Memoryのsource=ai_proposedにはconfidence=ai_inferredを指定してください。");
    return {s, c};
}

KolvaAgent2McpProvider::AgentMemoryProposalResult
KolvaAgent2McpProvider::proposeAgentMemory(const AgentMemoryProposal& request)
{
    if (m_session == nullptr)
        throw std::runtime_error("Agent2 MCP Providerのセッションがありません。");
    // Validation runs before anything is built or saved, so a mismatched pair saves nothing.
    const auto [source, confidence] = s_validateAgentMemorySource(request.source, request.confidence);
    const std::string provider = providerName();
    KolvaAgentMemory memory;
    memory.memoryId = s_newGuid();
    memory.displayName = request.displayName;
    memory.body = request.body;
    memory.memoryType = request.memoryType;
    memory.category = request.category;
    memory.scope = request.scope;
    memory.priority = request.priority;
    memory.sourceRef = request.sourceRef;
    memory.status = "pending_approval";
    // Stored as the agent declared it; the approval prompt marks a "user" source as the AI's claim.
    memory.source = source;
    memory.confidence = confidence;
    memory.createdByProvider = provider;
    memory.lastModifiedByProvider = provider;
    // An empty target list means the proposing provider alone, and an empty pending action becomes
    // "remember".
    memory.targetProviders =
        request.targetProviders.empty() ? std::vector<std::string>{provider} : request.targetProviders;
    memory.pendingAction = request.pendingAction.empty() ? "remember" : request.pendingAction;
    memory.supersedesMemoryId = request.supersedesMemoryId;
    m_session->saveAgentMemory(memory);

    AgentMemoryProposalResult result;
    // The stored list is read back and the entry with the new id is returned, so the result
    // carries what the session stored. With no match, result.memory stays default-constructed and
    // the exists check below decides.
    for (KolvaAgentMemory& stored : m_session->loadAgentMemories()) {
        if (stored.memoryId == memory.memoryId) {
            result.memory = std::move(stored);
            break;
        }
    }
    if (!result.memory.exists)
        throw std::runtime_error("Agent Memory候補を読み戻せませんでした。");
    result.message = "Agent Memory候補を承認待ちとして保存しました。チャット上の承認/拒否ボタンで判断できます。";
    return result;
}

// Returns how many ids were newly hidden; already hidden ids and repeats in the request add
// nothing. With a already hidden, [a, a, b] adds only b and returns 1. The list is emptied only
// when setConversationId changes the conversation.
uint32_t KolvaAgent2McpProvider::sessionFilterAgentMemory(const MemoryFilterRequest& request)
{
    std::lock_guard lock(m_stateMutex);
    uint32_t count = 0;
    for (const GUID& id : request.memoryIds) {
        if (std::find(m_sessionHiddenMemoryIds.begin(), m_sessionHiddenMemoryIds.end(), id) !=
            m_sessionHiddenMemoryIds.end())
            continue;
        m_sessionHiddenMemoryIds.push_back(id);
        ++count;
    }
    return count;
}

std::vector<std::string> s_readTargetProvidersArgument(const json& arguments)
{
    // A missing or null argument gives an empty list, which proposeAgentMemory turns into the
    // current provider alone.
    const json* value = s_findToolArgument(arguments, "targetProviders");
    if (value == nullptr || value->is_null())
        return {};
    json parsed = *value;
    const auto refuse = [] { return std::invalid_argument("targetProviders はstring配列で指定してください。"); };
    // A string that holds JSON array text, such as "[\"codex\"]", is accepted as well as a real
    // array. Text that does not parse, a non-array, or any non-string element throws the same
    // invalid_argument.
    if (parsed.is_string()) {
        parsed = s_parseJsonTextOrDiscarded(value->get<std::string>());
        if (parsed.is_discarded())
            throw refuse();
    }
    if (!parsed.is_array())
        throw refuse();
    std::vector<std::string> providers;
    for (const json& element : parsed) {
        if (!element.is_string())
            throw refuse();
        providers.push_back(element.get<std::string>());
    }
    return providers;
}

std::vector<GUID> s_readMemoryIdsArgument(const json& arguments)
{
    const json* value = s_findToolArgument(arguments, "memoryIds");
    if (value == nullptr || value->is_null())
        return {};
    const auto refuse = [] { return std::invalid_argument("memoryIds はUUID配列で指定してください。"); };
    // Unlike targetProviders, only a real JSON array is accepted here, not a string that holds
    // one.
    if (!value->is_array())
        throw refuse();
    std::vector<GUID> ids;
    for (const json& element : *value) {
        if (!element.is_string())
            throw refuse();
        try {
            ids.push_back(s_guidFromString(element.get<std::string>()));
        } catch (const std::exception&) {
            throw refuse();
        }
    }
    return ids;
}
