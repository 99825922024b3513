// The refusal of a deletion for good while a node that stays still links into what would
// go: emptying the trash and purging one trashed subtree raise it with the same text.
#pragma once

#include <stdexcept>

class KolvaLinkAlivedError : public std::runtime_error {
public:
    KolvaLinkAlivedError()
        : std::runtime_error("削除対象外のノードから削除対象ノードへのリンクが残っています。"
                             "リンクを解除してからゴミ箱を空にしてください。")
    {
    }
};
