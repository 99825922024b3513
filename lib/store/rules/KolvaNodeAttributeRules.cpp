// Kind guards and value rules of the node attribute records.
#include "store/rules/KolvaNodeAttributeRules.h"

#include "core/KolvaErrors.h"
#include "model/outline/KolvaOutlineState.h"

#include <initializer_list>
#include <string_view>

namespace {

// Each comparison is exact, byte for byte. The empty text matches only where "" is listed, as in
// s_isValidAiWorkState.
bool s_isOneOf(const std::string& value, std::initializer_list<std::string_view> allowed)
{
    for (std::string_view candidate : allowed) {
        if (value == candidate)
            return true;
    }
    return false;
}

// A null outline is a caller bug and throws std::logic_error, unlike the runtime_error refusals of
// the guards. Failures from getNode itself pass through.
KolvaOutlineNode s_fetchNode(const KolvaOutlineState* outline, uint32_t nodeIndex)
{
    if (!outline)
        throw std::logic_error("outline state is null.");
    return outline->getNode(nodeIndex);
}

} // namespace

bool s_isAgentMemoKind(uint32_t kind)
{
    return kind == KolvaNodeKind::AgentsNote || kind == KolvaNodeKind::AgentsTask || kind == KolvaNodeKind::AgentsOrder;
}

// Both conditions must hold. A user-type node whose kind is an AI memo still may not carry the
// status.
bool s_mayCarryAiWorkStatus(uint32_t type, uint32_t kind)
{
    return type == KolvaNodeType::User && !s_isAgentMemoKind(kind);
}

KolvaOutlineNode s_requireWorkNode(const KolvaOutlineState* outline, uint32_t nodeIndex)
{
    KolvaOutlineNode node = s_fetchNode(outline, nodeIndex);
    // The node is fetched before its kind is checked, so a bad index reports the lookup error
    // rather than this message.
    if (node.kind() != KolvaNodeKind::Works)
        s_throwRuntimeError("作品設定は作品エンティティでのみ使用できます。");
    return node;
}

KolvaOutlineNode s_requireManuscriptNode(const KolvaOutlineState* outline, uint32_t nodeIndex)
{
    KolvaOutlineNode node = s_fetchNode(outline, nodeIndex);
    if (node.kind() != KolvaNodeKind::Manuscript)
        s_throwRuntimeError("原稿レビュー状態は原稿ノードでのみ使用できます。");
    return node;
}

KolvaOutlineNode s_requireAgentMemoNode(const KolvaOutlineState* outline, uint32_t nodeIndex)
{
    KolvaOutlineNode node = s_fetchNode(outline, nodeIndex);
    if (!s_isAgentMemoKind(node.kind()))
        s_throwRuntimeError("AIメモ属性はAIメモ系ノードでのみ使用できます。");
    return node;
}

KolvaOutlineNode s_requireUserNodeForAiWorkStatus(const KolvaOutlineState* outline, uint32_t nodeIndex)
{
    KolvaOutlineNode node = s_fetchNode(outline, nodeIndex);
    if (!s_mayCarryAiWorkStatus(node.m_data.m_type, node.kind()))
        s_throwRuntimeError("AI着手状態は通常ユーザー定義ノードでのみ使用できます。");
    return node;
}

bool s_isValidReviewState(const std::string& status)
{
    return s_isOneOf(status, {"writing", "ready", "reviewed"});
}

bool s_isValidAgentMemoState(const std::string& status)
{
    return s_isOneOf(status, {"active", "done", "rejected", "corrected", "hiddenFromAi"});
}

bool s_isValidAiWorkState(const std::string& status)
{
    // The empty text is a valid state, so a node without AI work can store "".
    return s_isOneOf(status, {"", "started", "analyzed"});
}

// The checks stop at the first failure. Zero passes both the goal and the deadline, and only the
// upper bound of 20 is tested for scene-change lines.
void s_validateWorkSettings(const KolvaWorkSettings& settings)
{
    if (settings.goalChars < 0)
        s_throwRuntimeError("目標文字数設定が不正です。");
    if (settings.targetDeadlineAt < 0)
        s_throwRuntimeError("目標締切設定が不正です。");
    if (settings.softSceneChangeLines > 20)
        s_throwRuntimeError("ソフトシーンチェンジ空行数設定が不正です。");
    if (!s_isOneOf(settings.manuscriptState, {"draft", "review", "complete", "unfinished"}))
        s_throwRuntimeError("作品状態設定が不正です。");
}
