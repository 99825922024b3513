// Reads a manuscript body as scenes of blocks (narration lines, dialogue groups,
// kept blank lines), each block split into ruby segments; and the five counts of
// the manuscript metrics computed from that reading.
//
// Shape of a parse, for the metrics and for the EPUB/ODT output that lays it out:
//  - The front matter (see KolvaManuscriptText.h) belongs to no scene.
//  - A line is its text up to CR, LF or the end; CR LF, LF and a lone CR all break lines.
//    A blank line is empty or holds only whitespace (space, U+0009..U+000D, U+3000).
//  - A line equal to the scene-change marker ends the current scene (HardSceneChange).
//  - A run of at least softSceneChangeLines blank lines followed by another block ends
//    the scene (SoftSceneChange); a shorter run becomes BlankLine blocks when
//    preserveBlankLines is set and vanishes otherwise. Blank lines at the start of
//    a scene, before a marker and at the end of the text vanish.
//  - A line opening with 「 or 『 starts a dialogue group that runs to the first line
//    ending with the matching 」 or 』; the group fails (and the line is narration)
//    when the text ends first or a later line opens with 「 or 『. Lines inside a group,
//    blank or marker lines included, belong to it with their line breaks.
//  - Every other line is one Narration block, its whitespace kept.
// Scenes in a result always hold at least one block.
//
// Threads: the parser is a short-lived object on its caller's stack; any thread.
#pragma once

#include "model/text/KolvaManuscriptText.h"
#include "model/text/KolvaSceneChangeSettings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class KolvaManuscriptBlockType : uint32_t {
    Narration = 0, // one line
    Dialogue = 1,  // one or more lines of speech; inner line breaks stay in the plain segments
    BlankLine = 2, // a kept blank line; no segments
};

// Segments view the text buffer of their parse, which every scene of the parse shares.
struct KolvaManuscriptBlock {
    KolvaManuscriptBlockType type = KolvaManuscriptBlockType::Narration;
    std::vector<KolvaRubySegmentView> segments; // bases never empty

    bool operator==(const KolvaManuscriptBlock&) const = default;
};

enum class KolvaSceneEndKind : uint32_t {
    EndOfText = 0,       // the scene ran to the end of the text
    SoftSceneChange = 1, // ended by a run of blank lines
    HardSceneChange = 2, // ended by the marker line
};

struct KolvaManuscriptScene {
    KolvaSceneEndKind endKind = KolvaSceneEndKind::EndOfText;
    std::vector<KolvaManuscriptBlock> blocks; // never empty in a parse result
    // Owns the texts the segments view: one buffer per parse, kept alive by each of its
    // scenes and their copies (null for scenes whose segments view static text).
    std::shared_ptr<const char16_t[]> text;

    // Scenes are equal when they read the same, wherever their texts are kept.
    bool operator==(const KolvaManuscriptScene& other) const
    {
        return endKind == other.endKind && blocks == other.blocks;
    }
};

// The five counts stored with a manuscript's writing metrics, in their stored order.
struct KolvaManuscriptTextMetrics {
    uint64_t totalCharCount = 0;
    uint64_t dialogueCharCount = 0;
    uint64_t sceneCount = 0;
    uint64_t hardSceneChangeCount = 0;
    uint64_t softSceneChangeCount = 0;

    bool operator==(const KolvaManuscriptTextMetrics&) const = default;
};

// One line of a body: [begin, end) without its break; `next` is the start of the
// following line (after CR LF, LF or a lone CR), or the text's size.
struct KolvaManuscriptLine {
    size_t begin = 0;
    size_t end = 0;
    size_t next = 0;
};

// The line that starts at `pos`.
KolvaManuscriptLine s_manuscriptLineAt(std::u16string_view text, size_t pos);

// The end of a dialogue group that starts at `line`: the end of its last line (without the
// break) and, in `next`, the start of the line after the group; npos when no group starts there.
size_t s_dialogueGroupEnd(std::u16string_view text, const KolvaManuscriptLine& line, size_t& next);

class KolvaManuscriptParser {
public:
    // Parses from scratch with a copy of `settings`; the parser keeps no scenes after.
    std::vector<KolvaManuscriptScene> parse(std::u16string_view text,
                                            const KolvaSceneChangeSettings& settings);

    // The same parse, delivered into `out` (replacing what it held).
    void parse(std::vector<KolvaManuscriptScene>& out, std::u16string_view text,
               const KolvaSceneChangeSettings& settings)
    {
        out = parse(text, settings);
    }

private:
    void _flushBlankLines();
    // A block of the given type whose segments are those of s_splitRubySegments(text).
    void _addBlock(std::u16string_view text, KolvaManuscriptBlockType type);
    void _endScene(KolvaSceneEndKind kind);

    std::u16string m_sceneChangeMarker = KolvaSceneChangeSettings{}.sceneChangeMarker;
    uint32_t m_softSceneChangeLines = KolvaSceneChangeSettings{}.softSceneChangeLines;
    bool m_preserveBlankLines = KolvaSceneChangeSettings{}.preserveBlankLines;
    std::vector<KolvaManuscriptScene> m_scenes;
    KolvaManuscriptScene m_currentScene;
    uint32_t m_pendingBlankLines = 0; // blank lines since the current scene's last block
    // The parse's text buffer (room for the whole text) and where the next copy goes.
    std::shared_ptr<char16_t[]> m_text;
    char16_t* m_cursor = nullptr;
    std::vector<KolvaRubySegmentView> m_segments; // one block's, reused
};

// Parses `text` and counts: all characters (s_countManuscriptChars), the characters
// shown in dialogue groups, the scenes and how they ended.
KolvaManuscriptTextMetrics s_computeManuscriptMetrics(std::u16string_view text,
                                                      const KolvaSceneChangeSettings& settings);
