// Which editor may edit a node's body while several show it (the main pane and the side
// pane both hold editors), and the hand-over of saved text between them: one entry per
// node with its owner (the holder of the edit lock) and the editors that show it.
// Editors are told through IKolvaNodeEditor, synchronously inside the call.
//
// Threads: UI thread only; no lock. The registry holds plain pointers and owns nothing;
// entries left at destruction are dropped without any call.
#pragma once

#include "store/session/IKolvaNodeEditor.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>

class KolvaNodeEditRegistry {
public:
    // The editor now shows the node; it is told at once when another editor owns it.
    void watch(IKolvaNodeEditor* editor, uint32_t nodeIndex);
    // Asks for the node's edit lock: true when the editor owns it now (or already did);
    // false, with onNodeLocked, when another editor owns it.
    bool claim(IKolvaNodeEditor* editor, uint32_t nodeIndex);
    // The editor stops showing the node; an owner frees it for the others.
    void release(IKolvaNodeEditor* editor, uint32_t nodeIndex);
    bool isOwner(IKolvaNodeEditor* editor, uint32_t nodeIndex) const;
    // Whether any editor owns the node now.
    bool hasOwner(uint32_t nodeIndex) const;
    // The owner saved: the others receive the body (when given), then every editor of the
    // node hears that it is free. False, and nothing is sent, for an editor not owning it.
    bool commit(IKolvaNodeEditor* editor, uint32_t nodeIndex, const std::string* body);
    // A body stored by no editor (a merge job rewrote the node): every editor that shows
    // the node receives it, its owner included, so no later save writes the old text back.
    // Returns how many editors were told.
    size_t publishBody(uint32_t nodeIndex, const std::string& body);

    // Whether the node has an entry (an owner or at least one editor). For tests.
    bool hasEntry(uint32_t nodeIndex) const { return m_entries.count(nodeIndex) != 0; }

private:
    struct Entry {
        IKolvaNodeEditor* owner = nullptr;
        std::set<IKolvaNodeEditor*> editors; // ordered by address; the owner included
    };
    std::map<uint32_t, Entry> m_entries;
};
