// What one run of the outline's integrity check repaired, counter by counter. The
// application prints each non-zero counter with its label as "- <label>: <n>".
#pragma once

#include <cstdint>

struct KolvaIntegrityReport {
    uint64_t evacuationFoldersCreated = 0; // 退避先ノードの作成
    uint64_t orphansEvacuated = 0;         // 孤立サブツリーの退避
    uint64_t childRefsRepaired = 0;        // 親子参照の修正
    uint64_t aliasesContextualized = 0;    // 関係図リンクノードの文脈化
    uint64_t linksCleared = 0;             // 壊れたリンクの解除
    uint64_t linkSourcesRebuilt = 0;       // 逆リンク情報の再構築
    uint64_t linkNodesEvacuated = 0;       // リンクノードの退避 (never counted by this check)
    uint64_t cyclesBroken = 0;             // 循環参照の解除

    friend bool operator==(const KolvaIntegrityReport&, const KolvaIntegrityReport&) = default;
};
