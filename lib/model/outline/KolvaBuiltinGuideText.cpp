// The sixteen guide texts and their selection; see the header.
#include "model/outline/KolvaBuiltinGuideText.h"

#include "model/outline/KolvaFixedNodeId.h"
#include "model/outline/KolvaNodeKind.h"

namespace {

// Guide of the fixed novel root: a welcome, a first-steps table, a key table and notes on folders,
// dictionaries, the side view and removed images. Raw literals keep the Markdown verbatim, so each
// text starts right at its heading and ends with one trailing newline.
const char* const kNovelRootGuide = R"(# Sorvandelへようこそ！

千年書き続けても快適なままの、小説のためのアウトラインエディターです！
小説を書かなくても、ふつうのアウトライナーとして使えます。
困ったときは F1 でAI相談を開いてみてください！

## 最初の使い方

| 手順 | やること |
|---|---|
| 1 | 「作品管理」で右クリックして作品を追加します |
| 2 | 作品の「草稿」にあるリビジョンの「原稿管理」に原稿を追加します |
| 3 | 原稿を選んで、右側のエディターで書き始めます！ |

## TIPS

| キー | 動き |
|---|---|
| F1 | AI相談を開きます |
| F4 | 原稿の統計を開きます |
| Ctrl+Shift+E | アウトラインにフォーカスを戻します |
| Ctrl+PgUp / Ctrl+PgDn | サイドビューのタブを切り替えます |
| Ctrl+矢印（ツリー） | ノードを移動します |
| Ctrl / Ctrl+Shift でドラッグ＆ドロップ | ノードを複製します（子孫なし / 子孫ごと） |
| Tab / Ctrl+Space / Delete（ツリー） | 名前の編集 / 展開の切り替え / 削除 |
| Shift+Tab / Tab / Enter（タイトル欄） | ツリーへ戻る / 本文へ進む / 本文へ進む |
| F2（本文） | タイトル欄へ戻ります |
| F5（原稿の本文） | 執筆開始・執筆終了を打刻します |
| Ctrl+Tab / Ctrl+Space（本文） | 次のペインへ移動 / 入力補完 |

## 原稿フォルダとメモ

原稿フォルダとメモの本文は文字数に数えません。構想や下書きは気兼ねなくメモへどうぞ！

## 共通辞書について

共通辞書に登録した言葉は、どこで書いていても入力補完に出てきます！

## 注意点１：サイドビューについて

サイドビューには、ツリーを絞り込むフィルターモードと、そのまま表示する非フィルターモードがあります。見え方が違っても、同じ保管庫を見ています！

## 注意点２：埋め込み画像について

本文から消した画像は、保管庫の images フォルダーにあるゴミ箱フォルダーへ書き出されます。うっかり消しても慌てなくて大丈夫！
)";

// Guide of the fixed universe root, explaining that universes are shared by several works and
// adopted through the linked-universe node.
const char* const kUniverseRootGuide = R"(# 世界観管理ノードへようこそ！

ここでは、いくつもの作品で共有する世界観（ユニバース）を管理します！
右クリックのメニューからユニバースを追加してください。
作品は「参照世界観」ノードでユニバースを採用し、そこからリンクします。
)";

// Guide of the fixed works root, with sections on revision nodes and the per-work dictionary.
const char* const kWorksRootGuide = R"(# 作品管理ノードへようこそ！

ここでは作品を、没にした草稿や設定ごとまとめて管理します！
右クリックのメニューから作品を追加してください。

## リビジョン（版）ノードについて

リビジョンは草稿のいちばん上に並びます。設定や原稿ごと複製して、新しい版を始められます！

## 作品辞書について

作品辞書には、その作品だけの用語を登録します。入力補完に出てくるようになります！
)";

// Guide of the fixed generic root; it also states the counting rule that whitespace, line breaks
// and ruby notation are left out.
const char* const kGenericRootGuide = R"(# 小説を書かない方へ

ここは、ふつうのアウトライナーとして使える場所です！
文字数カウンターは、空白・改行・ルビ記法を除いて数えます。
)";

// Guide of the fixed trash node; it tells that restoring is done by dragging, with only emptying
// offered in the menu.
const char* const kTrashGuide = R"(# ゴミ箱ノード

削除したノードはここに残ります！
右クリックのメニューからゴミ箱を空にできます。元に戻すときは、手でドラッグして戻してください。
)";

const char* const kDraftGuide = R"(# ここは草稿ノードです

この下にリビジョン（版）が並びます！
新しいリビジョンを始めて、古い版は参考に残しておきましょう。
)";

// Besides where concepts are registered, it states the rule that two link nodes cannot be direct
// parent and child without a context node between them.
const char* const kSettingGuide = R"(# ここは設定ノードです

作品の概念（人物・場所・勢力など）を登録する場所です！
関係図のリンクノードから登録しても、台帳に直接登録してもかまいません。
リンクノードどうしは直接の親子にできません。あいだに文脈ノードをはさんでください！
)";

const char* const kLinkedUniverseRootGuide = R"(# ここは作品が参照する世界観を設定するノードです

世界観管理で追加したユニバースを、ここに登録してください！
)";

const char* const kLedgerRootGuide = R"(# ここは台帳ノードです

作品の目録です！
最初は「人物」「勢力・組織・国家・家」「地名・地形」の三つの分類がありますが、自由に変えてかまいません。
)";

const char* const kGraphRootGuide = R"(# ここは関係図ノードです

文脈ノードとリンクノードのアウトラインで関係を表します！
リンクノードをリンクノードの上にドロップすると、あいだに新しい文脈ノードが入ります。
Ctrl と Ctrl+Shift のドラッグ＆ドロップで、子孫なし・子孫ごとに複製できます。
)";

const char* const kManuscriptsRootGuide = R"(# ここは原稿管理ノードです

原稿フォルダ（本文は数えません）、原稿、メモ（数えません）を置く場所です！
メモの子にできるのはメモだけです。
)";

const char* const kBinderGuide = R"(# ここはバインダーノードです

リビジョンの中にある、ふつうのアウトラインです！
原稿と同じ入力補完の辞書が使えます。
)";

const char* const kVirtualAgentRootGuide = R"(# ここはAIメモノードです

リビジョンのAIメモ、タスクメモ、オーダーメモをまとめる場所です！

## AIオーダーメモ

オーダーメモは、あなたからAIへのお願いです。済んだら右クリックのメニューから完了にしてください。
AIは未完了のオーダーを先に扱います！
)";

// It tells that the memo list shows up only when expanded in the side view, with nothing in the
// main view.
const char* const kVirtualAgentMemoFolderGuide = R"(# ここはAIメモ一覧ノードです

## 使い方

サイドビューで展開すると、このリビジョンのAIメモノードが一覧で見えます（メインビューには何も出ません）！
メモはサブツリーごとAIから隠すこともできます。
)";

const char* const kPublishedGuide = R"(# ここは公開原稿管理ノードです

投稿サイトで公開したリビジョンをリンクする予定の場所です！
サイトごとに別のリビジョンを公開していてもかまいません。
)";

// Guide for nodes of kind GenericRoot that are not the fixed generic root, which is matched by
// identifier first and gets kGenericRootGuide instead.
const char* const kGenericKindGuide = R"(# ここは雑記帳ノードです

作品のための雑記帳アウトラインです！
リビジョンから切り離されているので、採用したユニバースの辞書はここでは使われません。
)";

} // namespace

// Identifier checks come first, so a fixed root keeps its own guide whatever its kind; for example
// the fixed generic root gets kGenericRootGuide even if its kind is GenericRoot. Each return
// builds a new std::string from the literal.
std::optional<std::string> s_builtinGuideText(const GUID& nodeId, uint32_t kind)
{
    if (nodeId == KolvaFixedNodeId::NovelRoot)
        return kNovelRootGuide;
    if (nodeId == KolvaFixedNodeId::UniverseRoot)
        return kUniverseRootGuide;
    if (nodeId == KolvaFixedNodeId::WorksRoot)
        return kWorksRootGuide;
    if (nodeId == KolvaFixedNodeId::GenericRoot)
        return kGenericRootGuide;
    if (nodeId == KolvaFixedNodeId::Trash)
        return kTrashGuide;
    // Only the listed container kinds have a guide; any other kind returns std::nullopt.
    switch (kind) {
    case KolvaNodeKind::Draft:
        return kDraftGuide;
    case KolvaNodeKind::Setting:
        return kSettingGuide;
    case KolvaNodeKind::LinkedUniverseRoot:
        return kLinkedUniverseRootGuide;
    case KolvaNodeKind::LedgerRoot:
        return kLedgerRootGuide;
    case KolvaNodeKind::GraphRoot:
        return kGraphRootGuide;
    case KolvaNodeKind::ManuscriptsRoot:
        return kManuscriptsRootGuide;
    case KolvaNodeKind::Binder:
        return kBinderGuide;
    case KolvaNodeKind::VirtualAgentRoot:
        return kVirtualAgentRootGuide;
    case KolvaNodeKind::VirtualAgentMemoFolder:
        return kVirtualAgentMemoFolderGuide;
    case KolvaNodeKind::Published:
        return kPublishedGuide;
    case KolvaNodeKind::GenericRoot:
        return kGenericKindGuide;
    default:
        return std::nullopt;
    }
}
