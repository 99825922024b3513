// What the outline's integrity check found and repaired: eight counters, in the order the
// inspection report lists them.
#pragma once

#include <cstdint>

struct KolvaOutlineIntegrityReport {
    uint64_t evacuationFoldersCreated = 0;   // 退避先ノードの作成
    uint64_t orphanSubtreesEvacuated = 0;    // 孤立サブツリーの退避
    uint64_t parentChildReferencesFixed = 0; // 親子参照の修正
    uint64_t graphAliasesContextualized = 0; // 関係図リンクノードの文脈化
    uint64_t brokenLinksRemoved = 0;         // 壊れたリンクの解除
    uint64_t backLinkListsRebuilt = 0;       // 逆リンク情報の再構築
    uint64_t linkNodesEvacuated = 0;         // リンクノードの退避
    uint64_t cyclesBroken = 0;               // 循環参照の解除
};
