// The editor view's copy of the text its page shows, kept up as the user types: it starts from
// the text the view itself sent with the open, and follows the changes the page sends within a
// moment of each key, so that a page whose renderer ends (a logout ends it beside the program,
// a crash) loses nothing but the last moment. Positions are UTF-16 units of the text before
// the change, as the page's strings count them; line breaks are one LF, as the editor holds
// them.
//
// Beside the text the copy keeps its base: the text it grew from, which the vault held (the
// open, the page's last save, the copy's own store, a text the page took from the vault or
// another view). Unsaved is only what the user typed in the page since: a text taken from
// elsewhere moves the base, never the unsaved text, and a conflict is judged by the base
// (another editor saved the node after it), not by who holds the lock when the copy is stored.
//
// The page numbers its messages. The copy takes a change only when it is the next one and its
// lengths fit the copy; anything else leaves the copy as it was (a text the page really held)
// and the view asks the page for the whole text once. Every open the view sends is answered by
// the page's acknowledgement, in order: until the last one's has come, what arrives belongs
// to an earlier text and is ignored.
//
// Threads: the UI thread only (the view's).
#pragma once

#include "platform/KolvaGuid.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class KolvaEditorDraft {
public:
    enum class Outcome {
        Applied,
        Ignored,   // not for the text the copy stands for now, or already out of step
        OutOfStep, // a message is missing or does not fit: ask the page for the whole text
    };

    // The view sent an open of nodeId with textUtf8 to the page; no node (a guide shown read
    // only) keeps no copy. The copy waits for the page's acknowledgement.
    void opened(const std::optional<GUID>& nodeId, const std::string& textUtf8);
    // The view moves off its node: no copy until the next open. The opens still on their way
    // stay counted.
    void forget();
    // A new document of the page: no open of the old one will be acknowledged.
    void clear();

    // "draft-open:": the page shows the text of the last open; its next message is seq + 1.
    Outcome pageOpened(const GUID& nodeId, uint64_t seq);
    // "draft:": the whole text the page shows, message seq.
    Outcome whole(const GUID& nodeId, uint64_t seq, const std::string& textUtf8);
    // "draft-changes:": message seq changes a text of lengthBefore units into one of
    // lengthAfter; edits is the JSON array [from, to, inserted, ...], ascending, positions
    // those of the text before.
    Outcome changes(const GUID& nodeId, uint64_t seq, uint64_t lengthBefore, uint64_t lengthAfter, std::string_view edits);
    // "draft-base:": the whole text the page shows after taking it from the vault or another
    // view (message seq); the page holds nothing unsaved, and the copy's base is that text.
    Outcome base(const GUID& nodeId, uint64_t seq, const std::string& textUtf8);

    // The page's save of nodeId stored bodyUtf8: the copy holds nothing unsaved unless it
    // has moved on since.
    void saved(const GUID& nodeId, const std::string& bodyUtf8);
    // The page's save of nodeId was refused (another editor holds the node): its text,
    // bodyUtf8, is what the page shows and is unsaved.
    void refused(const GUID& nodeId, const std::string& bodyUtf8);
    // What the copy holds was stored by the view into its node: that is its base now.
    void stored();
    // What the copy holds was kept beside its node: nothing unsaved, the base unchanged.
    void keptAside();
    // Whether the copy holds text the user typed and the page has not saved (of nodeId,
    // when given): changed since its base, and not back to it.
    bool holdsUnsaved(const std::optional<GUID>& nodeId = std::nullopt) const;
    // Whether the node's stored body (UTF-8) is still the text the copy grew from: nobody
    // else saved the node since.
    bool grewFrom(const std::string& storedBodyUtf8) const;
    // The text the copy grew from (its base), in the page's units.
    const std::u16string& baseText() const { return m_base; }

    struct Unsaved {
        GUID nodeId{};
        std::string text; // UTF-8, as the page's own save would send it
        uint64_t charCount = 0;
    };
    // The copy, when it holds text the page has not saved.
    std::optional<Unsaved> unsaved() const;

private:
    bool _follows(const GUID& nodeId) const;
    Outcome _outOfStep();

    uint64_t m_opensAwaited = 0;
    bool m_held = false; // a copy of m_nodeId's text exists
    bool m_inStep = false;
    bool m_changed = false; // the page changed the text since the base
    GUID m_nodeId{};
    uint64_t m_seq = 0;
    std::u16string m_text;
    std::u16string m_base;
    // The base of the page's own text should it answer the last open with it (the base the copy
    // had when the same node was opened again while holding text of its own, else the text
    // opened); and whether the next message may be that text.
    std::u16string m_baseOfOwnText;
    bool m_ownTextMayFollow = false;
};
