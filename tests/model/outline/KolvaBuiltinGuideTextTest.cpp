// Which nodes show a built-in guide, and which guide: fixed identifiers before kinds.
#include "model/outline/KolvaBuiltinGuideText.h"

#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"
#include "platform/KolvaGuid.h"

#include <gtest/gtest.h>

namespace {

// Reduces a guide to its heading line: substr up to the first newline, or the whole text when find
// returns npos; an absent guide becomes "(none)" so a single table can list both cases.
std::string s_firstLine(const std::optional<std::string>& text)
{
    return text ? text->substr(0, text->find('\n')) : std::string("(none)");
}

} // namespace

// The identifier is checked before the kind: the NovelRoot identifier gets the welcome guide even
// with a Generic kind, while a Trash or NovelRoot kind on any other identifier gets no guide.
TEST(KolvaBuiltinGuideTextTest, FixedIdentifiersComeFirstThenKinds)
{
    namespace K = KolvaNodeKind;
    // A fresh identifier matching none of the fixed ones, so those rows are decided by kind alone.
    const GUID other = s_newGuid();
    struct Case {
        GUID id;
        uint32_t kind;
        const char* heading;
    };
    const Case cases[] = {
        // The fixed roots by identifier, whatever kind they carry.
        {KolvaFixedNodeId::NovelRoot, K::Generic, "# Sorvandelへようこそ！"},
        {KolvaFixedNodeId::UniverseRoot, K::Manuscript, "# 世界観管理ノードへようこそ！"},
        {KolvaFixedNodeId::WorksRoot, K::WorksRoot, "# 作品管理ノードへようこそ！"},
        {KolvaFixedNodeId::GenericRoot, K::GenericRoot, "# 小説を書かない方へ"},
        {KolvaFixedNodeId::Trash, K::Trash, "# ゴミ箱ノード"},
        // Every other node by kind; another GenericRoot is a work's notebook.
        {other, K::GenericRoot, "# ここは雑記帳ノードです"},
        {other, K::Draft, "# ここは草稿ノードです"},
        {other, K::Setting, "# ここは設定ノードです"},
        {other, K::LinkedUniverseRoot, "# ここは作品が参照する世界観を設定するノードです"},
        {other, K::LedgerRoot, "# ここは台帳ノードです"},
        {other, K::GraphRoot, "# ここは関係図ノードです"},
        {other, K::ManuscriptsRoot, "# ここは原稿管理ノードです"},
        {other, K::Binder, "# ここはバインダーノードです"},
        {other, K::VirtualAgentRoot, "# ここはAIメモノードです"},
        {other, K::VirtualAgentMemoFolder, "# ここはAIメモ一覧ノードです"},
        {other, K::Published, "# ここは公開原稿管理ノードです"},
        // Writing nodes and the fixed roots without a guide have none.
        {other, K::Manuscript, "(none)"},
        {other, K::Revision, "(none)"},
        {other, K::Trash, "(none)"},
        {other, K::NovelRoot, "(none)"},
        {KolvaFixedNodeId::SharedDictionary, K::Dictionary, "(none)"},
        {KolvaFixedNodeId::PostingSiteRoot, K::PostingSiteRoot, "(none)"},
    };
    // The kind is streamed into the failure message to show which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(s_firstLine(s_builtinGuideText(c.id, c.kind)), c.heading) << "kind " << c.kind;
}

TEST(KolvaBuiltinGuideTextTest, TheWelcomeGuideHasItsSections)
{
    // Dereferenced directly because the fixed NovelRoot identifier must always yield the welcome
    // guide.
    const std::string text = *s_builtinGuideText(KolvaFixedNodeId::NovelRoot, KolvaNodeKind::NovelRoot);
    // Each heading is searched with a newline on both sides, so it must be a whole line of its own
    // and cannot match inside a longer heading.
    for (const char* section : {"## 最初の使い方", "## TIPS", "## 原稿フォルダとメモ", "## 共通辞書について",
                                "## 注意点１：サイドビューについて", "## 注意点２：埋め込み画像について"})
        EXPECT_NE(text.find(std::string("\n") + section + "\n"), std::string::npos) << section;
}
