// The tool dispatcher over a real vault: tools/call-shaped requests answered as MCP results,
// the notices each one sends, the guidance, rule, skill and Agent Memory rows, the
// permission notice, the tool guide's names against the catalog, and a three-thread run.
#include "agent/core/KolvaAgent2ProviderBase.h"

#include "agent/core/IKolvaAgent2Callback.h"
#include "agent/mcp/KolvaAgent2McpPermissions.h"
#include "agent/mcp/KolvaAgent2McpProvider.h"
#include "agent/mcp/KolvaAgent2McpToolArguments.h"
#include "agent/mcp/KolvaAgent2McpToolResults.h"
#include "agent/mcp/KolvaAgent2RuleProvider.h"
#include "agent/mcp/KolvaAgent2VirtualAgentMemoTree.h"
#include "agent/mcp/KolvaMcpTestAgent.h"
#include "core/KolvaGuidText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

using namespace kolva_test;
using nlohmann::json;
namespace S = KolvaAgent2McpScope;

// Adds nothing of its own; the tests use McpAgentFixture's vault v, provider, mcp, filter, rules
// and callback.
class KolvaAgent2McpDispatch : public McpAgentFixture {};


// Shows where checks fall relative to the started notice: a non-object argument value and the old
// underscore prefix fail before any phase is reported, while an unknown name or a bad argument
// value fails after started. The lower-case "sorvandel." prefix is stripped once, so phases use
// the bare name; a capitalised prefix stays, and a doubled one keeps its second copy.
TEST_F(KolvaAgent2McpDispatch, NamesAndArgumentObjectsAreCheckedBeforeAnyNotice)
{
    struct Case {
        const char* label;
        std::string name;
        json arguments;
        // Success is tested by the empty string's first character being zero.
        const char* errorCode; // "" = ok
        // Expected entries of takePhases, each the reported tool name, a colon and the phase.
        std::vector<std::string> phases;
    };
    const std::string badArgs = "MCP tool argumentsはobjectで指定してください。";
    const Case cases[] = {
        {"public name", "sorvandel.get_skill_list", json::object(), "", {"get_skill_list:started", "get_skill_list:completed"}},
        {"bare name", "get_skill_list", json::object(), "", {"get_skill_list:started", "get_skill_list:completed"}},
        {"null arguments", "get_skill_list", json(nullptr), "invalid_arguments", {}},
        {"array arguments", "get_skill_list", json::array(), "invalid_arguments", {}},
        {"string arguments", "get_skill_list", json("x"), "invalid_arguments", {}},
        {"old prefix", "sorvandel_get_summary", json::object(), "invalid_tool_name", {}},
        {"capitalised prefix", "Sorvandel.get_skill_list", json::object(), "unknown_tool",
         {"Sorvandel.get_skill_list:started", "Sorvandel.get_skill_list:failed"}},
        {"prefix twice", "sorvandel.sorvandel.get_skill_list", json::object(), "unknown_tool",
         {"sorvandel.get_skill_list:started", "sorvandel.get_skill_list:failed"}},
        {"name in no row", "get_everything", json::object(), "unknown_tool",
         {"get_everything:started", "get_everything:failed"}},
        {"reader failure", "recall_agent_memory", json{{"limit", "x"}}, "invalid_arguments",
         {"recall_agent_memory:started", "recall_agent_memory:failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const json result = call(c.name, c.arguments);
        if (*c.errorCode == 0) {
            EXPECT_EQ(result["status"], "ok");
        } else {
            EXPECT_EQ(result["status"], "error");
            EXPECT_EQ(result["errorCode"], c.errorCode);
        }
        EXPECT_EQ(takePhases(), c.phases);
    }
    // Each refusal family also carries a fixed message text, checked here once per kind.
    EXPECT_EQ(call("get_skill_list", json(nullptr))["message"], badArgs);
    EXPECT_EQ(call("sorvandel_get_summary", json::object())["message"],
              "Agent2 MCP tool名に古いsorvandel_ prefixは使えません。公開名はsorvandel.<toolName>形式です。");
    EXPECT_EQ(call("get_everything", json::object())["message"], "未対応のSorvandel MCP toolです。");
    EXPECT_EQ(call("recall_agent_memory", json{{"limit", "x"}})["message"], "limit はintegerで指定してください。");
}

TEST_F(KolvaAgent2McpDispatch, RulesAndSkills)
{
    // With no type the detail rule is returned; "compact" gives the simple built-in rule followed
    // by a blank line and the extra rule text.
    EXPECT_EQ(call("get_grand_rule", json::object())["content"], s_builtInGrandRule(KolvaAgent2RuleType::Detail));
    rules.setExtraRuleText("追加の約束");
    EXPECT_EQ(call("get_grand_rule", json{{"type", "compact"}})["content"],
              s_builtInGrandRule(KolvaAgent2RuleType::Simple) + "\n\n追加の約束");
    // After extra text is set, the default answer equals the rule provider's own detail rule.
    EXPECT_EQ(call("get_grand_rule", json::object())["content"], rules.getGrandRule(KolvaAgent2RuleType::Detail));
    EXPECT_EQ(call("get_grand_rule", json{{"type", ""}})["message"],
              "type は simple/detail のどちらかで指定してください。");

    // A simple-type list has no skills, while the default list has ten, starting with the routing
    // overview skill.
    EXPECT_EQ(call("get_skill_list", json{{"type", "simple"}})["skills"], json::array());
    const json list = call("get_skill_list", json::object())["skills"];
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0], json({{"skillId", "sorvandel"}, {"name", "sorvandel"},
                             {"description", "Overview and routing index for Sorvandel MCP consultation."}}));
    // get_skill accepts the skill's name argument in place of skillId.
    const json skill = call("get_skill", json{{"name", "sorvandel-kobo"}});
    EXPECT_EQ(skill["skillId"], "sorvandel-kobo");
    EXPECT_NE(skill["content"].get<std::string>().find("`下旬`"), std::string::npos);

    struct Refusal {
        json arguments;
        const char* errorCode;
        const char* message;
    };
    // A null skillId counts as missing even beside a valid name; a number is a type error; lookup
    // is case-sensitive; and under type simple even "sorvandel" is not found.
    const Refusal refusals[] = {
        {json{{"skillId", nullptr}, {"name", "sorvandel"}}, "invalid_arguments", "必須string引数が指定されていません。"},
        {json{{"skillId", 1}}, "invalid_arguments", "必須string引数はstringで指定してください。"},
        {json::object(), "invalid_arguments", "必須string引数が指定されていません。"},
        {json{{"skillId", "Sorvandel"}}, "tool_error", "指定されたAgent2 Skillが見つかりません。"},
        {json{{"type", "simple"}, {"skillId", "sorvandel"}}, "tool_error", "指定されたAgent2 Skillが見つかりません。"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.arguments.dump());
        const json result = call("get_skill", r.arguments);
        EXPECT_EQ(result["errorCode"], r.errorCode);
        EXPECT_EQ(result["message"], r.message);
    }
}

TEST_F(KolvaAgent2McpDispatch, GuidanceFollowsTheConsultedNode)
{
    struct Case {
        // Member pointers into McpTestVault, resolved against this fixture's vault with v.*.
        uint32_t McpTestVault::*node;
        uint32_t scope;
        const char* context;
        std::vector<std::string> skills;
        bool hidden;
    };
    // Each row sets the scope, then the current node, and expects the guidance context,
    // recommended skills and whether the node is hidden.
    const Case cases[] = {
        {&McpTestVault::settingEntry, S::RevisionAll, "settings", {"sorvandel-app-usage", "sorvandel-relationship-graph"}, false},
        {&McpTestVault::manuscript1, S::None, "manuscript", {"sorvandel-app-usage", "sorvandel-metrics"}, false},
        {&McpTestVault::manuscriptsA1, S::RevisionAll, "manuscripts", {"sorvandel-app-usage"}, false},
        {&McpTestVault::binderA1, S::RevisionAll, "binder", {"sorvandel-app-usage"}, false},
        // A Generic node is "generic outline" advice wherever it stands: the kind rule comes first.
        {&McpTestVault::binderItem, S::RevisionAll, "generic_outline", {"sorvandel-app-usage"}, false},
        {&McpTestVault::postingSite, S::None, "posting", {"sorvandel-app-usage", "sorvandel-posting"}, false},
        {&McpTestVault::kobo, S::None, "kobo", {"sorvandel-app-usage", "sorvandel-kobo"}, false},
        {&McpTestVault::generic, S::None, "generic_outline", {"sorvandel-app-usage"}, false},
        {&McpTestVault::draftA, S::RevisionAll, "work_without_revision", {"sorvandel-app-usage"}, false},
        {&McpTestVault::manuscriptClosed, S::RevisionAll, "manuscript", {"sorvandel-app-usage", "sorvandel-metrics"}, false},
        {&McpTestVault::noteChild, S::RevisionAll | S::UserNotes, "", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(v.nameOf(v.*(c.node)));
        filter->setScope(c.scope);
        mcp->setCurrentNode(v.*(c.node));
        const json result = call("get_user_guidance", json::object());
        EXPECT_EQ(result["status"], "ok");
        EXPECT_EQ(result["hidden"], c.hidden);
        EXPECT_EQ(result["context"], c.context);
        EXPECT_EQ(result["recommendedSkills"], json(c.skills));
        // A hidden node gets empty content and a null node reference instead of its own.
        if (c.hidden) {
            EXPECT_EQ(result["content"], "");
            EXPECT_EQ(result["currentNode"]["nodeId"], "00000000-0000-0000-0000-000000000000");
            EXPECT_EQ(result["currentNode"]["kind"], "Null");
        } else if (c.node == &McpTestVault::manuscriptClosed) {
            // A node of the work that denies AI gets its advice without being named.
            EXPECT_EQ(result["currentNode"]["displayName"], "");
            EXPECT_EQ(result["currentNode"]["nodeId"], "00000000-0000-0000-0000-000000000000");
            EXPECT_FALSE(result["content"].get<std::string>().empty());
        } else {
            EXPECT_EQ(result["currentNode"]["nodeId"], s_guidToString(v.idOf(v.*(c.node))));
            EXPECT_FALSE(result["content"].get<std::string>().empty());
        }
    }
    // With no current node the tool fails with a tool_error instead of giving general advice.
    mcp->setCurrentNode(kNoNodeIndex);
    const json none = call("get_user_guidance", json::object());
    EXPECT_EQ(none["errorCode"], "tool_error");
    EXPECT_EQ(none["message"], "Agent2 MCPの現在ノードが見つかりません。");
}

TEST_F(KolvaAgent2McpDispatch, PermissionNoticeOnlyForAwaitingResultsOutsideTheApprovalWait)
{
    // A filter limited to manuscripts, judging a read of manuscriptB from manuscript1, must ask
    // for external-work scope.
    KolvaAgent2McpSecurityFilter narrow(&v.outline(), S::Manuscripts);
    KolvaAgent2McpVaultFacts facts(v.outline().persistence());
    const KolvaAgent2McpJudgement judgement =
        s_judgeMcpNode(narrow.snapshot(), &v.outline(), v.manuscript1, v.manuscriptB, facts);
    json result = s_makeOkResult();
    s_addPermissionInfoFields(result, judgement.permission);
    EXPECT_EQ(result["awaitingApproval"], true);
    EXPECT_EQ(result["permissionReason"], "external_work_scope_required");

    // Inside the approval wait the wait itself reports: nothing here.
    s_setMcpDispatchInsideApprovalWait(true);
    json inside = result;
    s_notifyPermissionRequired(&callback, provider.get(), "get_node_content", inside, json::object(), "");
    s_setMcpDispatchInsideApprovalWait(false);
    EXPECT_TRUE(callback.notifications.empty());
    EXPECT_FALSE(inside.contains("assistantInstruction"));

    json hidden = s_makeOkResult();
    // Only the boolean true counts as awaiting; the string "true" neither notifies nor parks a
    // call.
    hidden["awaitingApproval"] = "true"; // not the boolean: not awaiting
    s_notifyPermissionRequired(&callback, provider.get(), "get_node_content", hidden, json::object(), "");
    EXPECT_TRUE(callback.notifications.empty());
    // The waiting call parks on this verdict alone: the string never parks it.
    EXPECT_FALSE(s_isAwaitingApproval(hidden));
    EXPECT_TRUE(s_isAwaitingApproval(result));

    // Outside the wait, an awaiting result with approval id "7" sends exactly one
    // PermissionRequired notification whose payload names the scope, reason, target node, approval
    // id and tool.
    s_notifyPermissionRequired(&callback, provider.get(), "get_node_content", result, json::object(), "7");
    ASSERT_EQ(callback.notifications.size(), 1u);
    const KolvaAgent2SystemNotification& n = callback.notifications[0];
    EXPECT_EQ(n.kind, KolvaAgent2SystemNotificationKind::PermissionRequired);
    EXPECT_EQ(n.message, "相談相手が現在の相談範囲外を参照しようとしました。");
    const json payload = json::parse(n.payloadJson);
    EXPECT_EQ(payload["requiredScope"], "external_work");
    EXPECT_EQ(payload["reason"], "external_work_scope_required");
    EXPECT_EQ(payload["targetNode"]["nodeId"], s_guidToString(v.idOf(v.manuscriptB)));
    EXPECT_EQ(payload["approvalId"], "7");
    EXPECT_EQ(payload["tool"], "get_node_content");
    const std::string instruction = result["assistantInstruction"];
    // The instruction added to the result is 302 bytes long.
    EXPECT_EQ(instruction.size(), 302u);
    // Adding the out-of-scope instruction again leaves the text already set unchanged.
    s_addOutOfScopeInstruction(result);
    EXPECT_EQ(result["assistantInstruction"], instruction);
}

TEST_F(KolvaAgent2McpDispatch, ProposedMemoryStoresTheDefaultsAndAsksTheUser)
{
    mcp->setProviderName("claude-code");
    // The body holds a backslash followed by n; the stored memory turns it into a real newline.
    const json result = call("propose_agent_memory", json{{"displayName", "呼び方"}, {"body", "一行目\\n二行目"}});
    ASSERT_EQ(result["status"], "ok") << result.dump();
    const std::string id = result["memory"]["memoryId"];
    EXPECT_EQ(result["memory"]["body"], "一行目\n二行目");
    // Columns come back separated by pipes; the empty category shows as two adjacent pipes.
    const std::string row = sqliteOut(databaseOf(v.dir.path()),
                                      "SELECT memoryType, scope, priority, source, confidence, pendingAction, "
                                      "status, targetProviders, category, createdByProvider FROM agent_memory;");
    EXPECT_EQ(row, "preference|vault|normal|ai_proposed|ai_inferred|remember|pending_approval|[\"claude-code\"]||claude-code\n");
    // The proposal reaches the user as one AgentMemoryProposal notification listing operation,
    // name, type, origin and the body.
    ASSERT_EQ(callback.notifications.size(), 1u);
    EXPECT_EQ(callback.notifications[0].kind, KolvaAgent2SystemNotificationKind::AgentMemoryProposal);
    EXPECT_EQ(callback.notifications[0].message, "相談相手がAgent Memoryの承認を求めています。\n"
                                                 "操作: 新しいMemoryとして保存\n"
                                                 "名前: 呼び方\n"
                                                 "種別: preference\n"
                                                 "由来: AI提案\n"
                                                 "\n内容:\n一行目\n二行目");
    const json payload = json::parse(callback.notifications[0].payloadJson);
    EXPECT_EQ(payload["status"], "agent_memory_proposal");
    EXPECT_EQ(payload["memory"]["memoryId"], id);
}

TEST_F(KolvaAgent2McpDispatch, MemorySourceAndConfidenceMustAgree)
{
    struct Case {
        json arguments;
        // An empty message means the proposal should be stored; storedSource is then the database
        // spelling of the source.
        const char* message; // "" = stored
        const char* storedSource;
    };
    // Contradicting source and confidence pairs are refused and store nothing; source user alone
    // is stored as user_explicit with confidence user_stated.
    const Case cases[] = {
        {json{{"source", "user"}, {"confidence", "ai_inferred"}}, "Agent Memoryのsource=userにはconfidence=user_statedを指定してください。", ""},
        {json{{"source", "ai_proposed"}, {"confidence", "user_stated"}}, "Agent Memoryのsource=ai_proposedにはconfidence=ai_inferredを指定してください。", ""},
        {json{{"source", "user"}}, "", "user_explicit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        json arguments = c.arguments;
        arguments["displayName"] = "名前";
        arguments["body"] = "本文";
        const json result = call("propose_agent_memory", arguments);
        if (*c.message != 0) {
            EXPECT_EQ(result["errorCode"], "tool_error");
            EXPECT_EQ(result["message"], c.message);
            EXPECT_EQ(sqliteOut(databaseOf(v.dir.path()), "SELECT count(*) FROM agent_memory;"), "0\n");
            continue;
        }
        // The result echoes the requested spelling "user" while the row holds user_explicit.
        EXPECT_EQ(result["memory"]["source"], "user");
        EXPECT_EQ(sqliteOut(databaseOf(v.dir.path()), "SELECT source, confidence FROM agent_memory;"),
                  std::string(c.storedSource) + "|user_stated\n");
        // The user never said it here: the prompt marks the source as the agent's claim.
        EXPECT_NE(callback.notifications.back().message.find("由来: ユーザー明示（AIの申告）"), std::string::npos);
    }
    // targetProviders may arrive as a string holding a JSON array, but an array of numbers is
    // refused.
    EXPECT_EQ(call("propose_agent_memory", json{{"displayName", "n"}, {"body", "b"}, {"targetProviders", "[\"codex\"]"}})["status"], "ok");
    EXPECT_EQ(call("propose_agent_memory", json{{"displayName", "n"}, {"body", "b"}, {"targetProviders", json::array({1})}})["message"],
              "targetProviders はstring配列で指定してください。");
}

TEST_F(KolvaAgent2McpDispatch, RecallIsCappedAndSessionFilteredPerConversation)
{
    // Twenty-five active memories, one more than the recall cap can return plus four.
    for (int i = 0; i < 25; ++i) {
        KolvaAgentMemory memory;
        memory.memoryId = s_newGuid();
        memory.displayName = "記憶" + std::to_string(i);
        memory.body = i == 24 ? "特別な本文" : "本文"; // the newest: among the 20 recalled
        memory.status = "active";
        memory.pendingAction = "none";
        memory.source = "user_explicit";
        memory.confidence = "user_stated";
        v.session->saveAgentMemory(memory);
    }
    for (const auto& [arguments, most] : std::vector<std::pair<json, size_t>>{
             {json::object(), 20}, {json{{"limit", 0}}, 20}, {json{{"limit", 50}}, 20}, {json{{"limit", "3"}}, 3}}) {
        const json result = call("recall_agent_memory", arguments);
        EXPECT_EQ(result["memories"].size(), most) << arguments.dump();
        EXPECT_EQ(result["pendingMemoryCount"], 0);
    }
    const json special = call("recall_agent_memory", json{{"query", "特別"}});
    ASSERT_EQ(special["memories"].size(), 1u);
    const std::string id = special["memories"][0]["memoryId"];

    mcp->setConversationId(s_newGuid());
    // The duplicate id counts once, and filtering an already filtered id counts zero.
    EXPECT_EQ(call("session_filter_agent_memory", json{{"memoryIds", {id, id}}})["filteredCount"], 1);
    EXPECT_EQ(call("session_filter_agent_memory", json{{"memoryIds", {id}}})["filteredCount"], 0);
    // A memory filtered for this conversation no longer appears in its recall.
    EXPECT_TRUE(call("recall_agent_memory", json{{"query", "特別"}})["memories"].empty());
    EXPECT_EQ(call("session_filter_agent_memory", json{{"memoryIds", {"x"}}})["message"],
              "memoryIds はUUID配列で指定してください。");
    // A new conversation id starts with no filtered memories, so the special memory is recalled
    // again.
    mcp->setConversationId(s_newGuid());
    EXPECT_EQ(call("recall_agent_memory", json{{"query", "特別"}})["memories"].size(), 1u);
}

TEST_F(KolvaAgent2McpDispatch, GuideRulesAndSkillsNameOnlyCatalogToolsAndTableArguments)
{
    // Names of every catalog tool, the only names the texts may cite as tools.
    std::set<std::string> tools;
    for (const auto& row : KolvaAgent2McpProvider::listTools())
        tools.insert(row.name);
    // Every argument name the request table reads.
    const std::set<std::string> arguments = {
        "type", "skillId", "name", "query", "limit", "displayName", "body", "memoryType", "category", "scope",
        "priority", "confidence", "source", "sourceRef", "targetProviders", "pendingAction", "supersedesMemoryId",
        "memoryIds", "reason", "nodeId", "workNodeId", "revisionNodeId", "parentNodeId", "cursor", "refresh",
        "maxDepth", "lineOffset", "maxLines", "maxCharacters", "line", "column", "userMaxChars",
        "assistantMaxChars", "includeFullLastAssistant", "baseNodeId", "kind", "status", "maxNodes",
        "includePaths", "generatedImagePath", "prompt", "postingSiteNodeId", "publishedRevisionNodeId",
        "koboNodeId", "entryRoute", "entryStartAt", "entryEndAt", "requirementMinCharCount",
        "requirementMaxCharCount", "requirementText", "koboUrl", "announcementUrl", "events", "eventId",
        "rangeStartDate", "rangeEndDate", "eventName", "timingText"};
    // Result codes the texts may name beside the tools.
    const std::set<std::string> codes = {"search_scope_too_large", "permission_required", "user_stated",
                                         "ai_proposed", "ai_inferred"};

    std::vector<std::pair<std::string, std::string>> texts = {
        {"guide", KolvaAgent2ProviderBase::buildMcpToolGuide()},
        {"simple", s_builtInGrandRule(KolvaAgent2RuleType::Simple)},
        {"detail", s_builtInGrandRule(KolvaAgent2RuleType::Detail)}};
    for (const auto& skill : s_buildAgent2Skills())
        texts.emplace_back(skill.skillId, skill.body);

    // Captures the bare tool name after the public prefix: "sorvandel.get_skill_list" yields
    // "get_skill_list".
    const std::regex publicName(R"(sorvandel\.([a-z_]+))");
    const std::regex backticked("`([^`]+)`");
    // Needs at least one underscore: "get_skill_list" matches, while "limit" or "maxNodes" do not
    // and are skipped unless they start with a brace.
    const std::regex snake("^[a-z]+(_[a-z]+)+$");
    for (const auto& [label, text] : texts) {
        SCOPED_TRACE(label);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), publicName); it != std::sregex_iterator(); ++it)
            EXPECT_TRUE(tools.count((*it)[1])) << (*it)[1];
        for (auto it = std::sregex_iterator(text.begin(), text.end(), backticked); it != std::sregex_iterator(); ++it) {
            const std::string token = (*it)[1];
            if (std::regex_match(token, snake)) {
                EXPECT_TRUE(tools.count(token) || codes.count(token)) << token;
                continue;
            }
            if (token.empty() || token.front() != '{')
                continue;
            // Parsing without exceptions returns a discarded value on bad JSON, so a broken
            // example fails the assertion instead of throwing.
            const json shape = json::parse(token, nullptr, false);
            ASSERT_FALSE(shape.is_discarded()) << token;
            // Only the top-level keys of each example object are checked against the argument
            // names.
            for (const auto& [key, value] : shape.items())
                EXPECT_TRUE(arguments.count(key)) << token;
        }
    }
    // The guide ends with one line per catalog row.
    const std::string guide = KolvaAgent2ProviderBase::buildMcpToolGuide();
    EXPECT_NE(guide.find("- `sorvandel.get_user_guidance` (read-only): "), std::string::npos);
    EXPECT_NE(guide.find("- `sorvandel.update_kobo_event_period` (write): "), std::string::npos);
    // A name absent from the catalog must not appear anywhere in the guide.
    EXPECT_EQ(guide.find("put_image_memo"), std::string::npos);
}

// The tool guide's argument shapes and the "sorvandel" skill's tool contract each give an
// example argument object for every catalog tool, and both carry the examples the agents
// are promised in those words.
TEST_F(KolvaAgent2McpDispatch, GuideAndSkillGiveAnExampleForEveryCatalogTool)
{
    // Cuts a text from the heading to the next line starting with '#', of any level, or to the
    // end; a missing heading fails and yields empty text, so every check for that label fails as
    // well.
    const auto section = [](const std::string& text, const std::string& heading) {
        const size_t start = text.find(heading);
        EXPECT_NE(start, std::string::npos) << heading;
        if (start == std::string::npos)
            return std::string();
        const size_t end = text.find("\n#", start + heading.size());
        return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    std::string skill;
    for (const auto& row : s_buildAgent2Skills()) {
        if (row.skillId == "sorvandel")
            skill = row.body;
    }
    const std::vector<std::pair<std::string, std::string>> texts = {
        {"guide", section(KolvaAgent2ProviderBase::buildMcpToolGuide(), "### Common Argument Shapes")},
        {"skill", section(skill, "## Tool Contract")}};
    // Each of these substrings must appear verbatim in both sections.
    const std::vector<std::string> promised = {
        "`{}`",
        "`{\"includeFullLastAssistant\":true}`",
        "`{\"nodeId\":\"<nodeId>\",\"lineOffset\":0,\"maxLines\":1000}`",
        "`{\"memoryIds\":[\"<memoryId>\"],\"reason\":\"noise for this session\"}`",
        "\"active\", \"done\", \"rejected\", \"corrected\" or \"hiddenFromAi\"",
        "\"started\" or \"analyzed\"",
        "`maxNodes` around 20-50",
        "\"source\":\"user\",\"confidence\":\"user_stated\"",
        "\"source\":\"ai_proposed\",\"confidence\":\"ai_inferred\"",
        "2026-04-01T00:00:00+09:00",
    };
    for (const auto& [label, text] : texts) {
        SCOPED_TRACE(label);
        for (const std::string& example : promised)
            EXPECT_NE(text.find(example), std::string::npos) << example;
        for (const auto& row : KolvaAgent2McpProvider::listTools()) {
            // The tool's name in backticks on a line that also holds an example object.
            const std::string name = "`" + row.name + "`";
            bool shown = false;
            // Checks each occurrence of the backticked bare name until one shares its line with an
            // example object; a last line without a newline runs to the end of the text.
            for (size_t at = text.find(name); at != std::string::npos && !shown; at = text.find(name, at + 1)) {
                const size_t lineEnd = text.find('\n', at);
                shown = text.substr(at, lineEnd - at).find("`{") != std::string::npos;
            }
            EXPECT_TRUE(shown) << row.name;
        }
    }
}

// One thread keeps changing current node, scope, grants and conversation, another keeps calling
// tools, and the main thread edits the vault in bulk; a deadlock shows as the joins never
// returning.
TEST_F(KolvaAgent2McpDispatch, EditsSettersAndToolCallsOnThreeThreadsDoNotDeadlock)
{
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread setters([&] {
        for (int i = 0; !stop; ++i) {
            // Alternates between manuscript1 on odd rounds and settingEntry on even rounds; scope
            // is RevisionAll on two rounds in three and Manuscripts on the third.
            mcp->setCurrentNode(i % 2 ? v.manuscript1 : v.settingEntry);
            filter->setScope(i % 3 ? S::RevisionAll : S::Manuscripts);
            filter->addAllowedWork(v.idOf(v.workB));
            mcp->setConversationId(s_newGuid());
        }
    });
    std::thread tools([&] {
        while (!stop) {
            const json result = provider->dispatchMcpTool("get_user_guidance", json::object());
            EXPECT_EQ(result["status"], "ok") << result.dump();
            call("recall_agent_memory", json::object());
            // The node tools' caches change under the same setters and edits.
            call("get_children", json{{"nodeId", s_guidToString(v.idOf(v.manuscriptsA1))}, {"refresh", calls % 2 == 0}});
            call("find_node_by_title", json{{"baseNodeId", s_guidToString(v.idOf(v.manuscriptsA1))}, {"query", "追加"}});
            ++calls;
        }
    });
    // The edits go on until the tool calls have overlapped them a few rounds: on a busy machine
    // sixty edits may pass before the tool thread is first given a core.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // At least 60 edits, then more until the tool thread has finished three rounds or a minute has
    // passed.
    for (int i = 0; i < 60 || (calls < 3 && std::chrono::steady_clock::now() < giveUp); ++i) {
        // The bulk lasts one iteration: each edit pair is closed before the next begins.
        auto bulk = v.session->beginBulk();
        v.appendNode(v.manuscriptsA1, McpTestVault::K::Manuscript, "追加" + std::to_string(i));
        v.allowAi(v.workB, i % 2 == 0);
    }
    // Stopped only after the edits, so both threads keep running for the whole editing loop.
    stop = true;
    setters.join();
    tools.join();
    EXPECT_GE(calls.load(), 3) << "the tool calls never ran beside the edits within a minute";
}
