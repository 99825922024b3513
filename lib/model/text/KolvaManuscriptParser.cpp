// One pass over the lines of a body: scenes, blocks and the manuscript metrics.
#include "model/text/KolvaManuscriptParser.h"

#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr char16_t kLf = 0x0A;
constexpr char16_t kCr = 0x0D;

bool s_isBlankLine(std::u16string_view line)
{
    return std::all_of(line.begin(), line.end(), s_isManuscriptWhitespace);
}

// The closer that ends a dialogue group opened by `c`, or 0 when `c` opens none.
char16_t s_dialogueCloser(char16_t c)
{
    if (c == 0x300C)
        return 0x300D; // 「」
    if (c == 0x300E)
        return 0x300F; // 『』
    return 0;
}

// The first CR or LF at or after `pos`, or `n`. Lines are most of what a body is, so the
// search looks at eight units at a time where the processor can.
size_t s_findLineBreak(const char16_t* text, size_t pos, size_t n)
{
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi16(kLf);
    const __m128i cr = _mm_set1_epi16(kCr);
    for (; pos + 8 <= n; pos += 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + pos));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(units, lf), _mm_cmpeq_epi16(units, cr)));
        if (mask != 0)
            return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)) / 2);
    }
#endif
    while (pos < n && text[pos] != kCr && text[pos] != kLf)
        ++pos;
    return pos;
}

} // namespace

KolvaManuscriptLine s_manuscriptLineAt(std::u16string_view text, size_t pos)
{
    const size_t n = text.size();
    const size_t end = s_findLineBreak(text.data(), pos, n);
    size_t next = end;
    if (next < n)
        next += (text[next] == kCr && next + 1 < n && text[next + 1] == kLf) ? 2 : 1;
    return {pos, end, next};
}

size_t s_dialogueGroupEnd(std::u16string_view text, const KolvaManuscriptLine& line, size_t& next)
{
    constexpr size_t npos = std::u16string_view::npos;
    if (line.end == line.begin)
        return npos;
    const char16_t closer = s_dialogueCloser(text[line.begin]);
    if (closer == 0)
        return npos;

    KolvaManuscriptLine current = line;
    for (;;) {
        if (current.end > current.begin && text[current.end - 1] == closer)
            break;
        if (current.next >= text.size())
            return npos; // the text ends before the group closes
        current = s_manuscriptLineAt(text, current.next);
        // Another opener at a line start means the first line was no dialogue.
        if (current.end > current.begin && s_dialogueCloser(text[current.begin]) != 0)
            return npos;
    }
    next = current.next;
    return current.end;
}

std::vector<KolvaManuscriptScene> KolvaManuscriptParser::parse(std::u16string_view text,
                                                               const KolvaSceneChangeSettings& settings)
{
    m_sceneChangeMarker = settings.sceneChangeMarker;
    m_softSceneChangeLines = settings.softSceneChangeLines;
    m_preserveBlankLines = settings.preserveBlankLines;
    m_scenes.clear();
    m_currentScene = {};
    m_pendingBlankLines = 0;
    // The segments' texts are disjoint pieces of the text: room for all of it is enough.
    m_text.reset(new char16_t[std::max<size_t>(text.size(), 1)]);
    m_cursor = m_text.get();

    size_t pos = s_skipFrontMatter(text);
    while (pos < text.size()) {
        const KolvaManuscriptLine line = s_manuscriptLineAt(text, pos);
        const std::u16string_view lineText = text.substr(line.begin, line.end - line.begin);
        pos = line.next;

        if (s_isBlankLine(lineText)) {
            // Blank lines before a scene's first block leave no trace.
            if (!m_currentScene.blocks.empty())
                ++m_pendingBlankLines;
            continue;
        }
        // Exact match only: no trimming. An empty or all-blank marker never matches,
        // since blank lines were handled above.
        if (!m_sceneChangeMarker.empty() && lineText == m_sceneChangeMarker) {
            m_pendingBlankLines = 0;
            if (!m_currentScene.blocks.empty())
                _endScene(KolvaSceneEndKind::HardSceneChange);
            continue;
        }
        size_t next = 0;
        const size_t groupEnd = s_dialogueGroupEnd(text, line, next);
        if (groupEnd != std::u16string_view::npos) {
            _addBlock(text.substr(line.begin, groupEnd - line.begin), KolvaManuscriptBlockType::Dialogue);
            pos = next;
            continue;
        }
        _addBlock(lineText, KolvaManuscriptBlockType::Narration);
    }

    m_pendingBlankLines = 0;
    if (!m_currentScene.blocks.empty())
        _endScene(KolvaSceneEndKind::EndOfText);
    m_text.reset();
    m_cursor = nullptr;
    return std::exchange(m_scenes, {});
}

// A soft scene change is decided only here, when the next block arrives, so blank
// lines before a marker or at the end of the text never make one.
void KolvaManuscriptParser::_flushBlankLines()
{
    if (m_pendingBlankLines == 0)
        return;
    if (m_softSceneChangeLines != 0 && m_pendingBlankLines >= m_softSceneChangeLines)
        _endScene(KolvaSceneEndKind::SoftSceneChange);
    else if (m_preserveBlankLines)
        m_currentScene.blocks.insert(m_currentScene.blocks.end(), m_pendingBlankLines,
                                     KolvaManuscriptBlock{KolvaManuscriptBlockType::BlankLine, {}});
    m_pendingBlankLines = 0;
}

void KolvaManuscriptParser::_addBlock(std::u16string_view text, KolvaManuscriptBlockType type)
{
    _flushBlankLines();
    m_segments.clear();
    s_splitRubySegmentViews(text, m_cursor, m_segments);
    std::erase_if(m_segments, [](const KolvaRubySegmentView& s) { return s.base.empty(); });
    // Sized once: the reused list is copied, so a block costs one allocation.
    m_currentScene.blocks.push_back({type, {m_segments.begin(), m_segments.end()}});
}

void KolvaManuscriptParser::_endScene(KolvaSceneEndKind kind)
{
    m_currentScene.endKind = kind;
    m_currentScene.text = m_text;
    m_scenes.push_back(std::move(m_currentScene));
    m_currentScene = {};
}

KolvaManuscriptTextMetrics s_computeManuscriptMetrics(std::u16string_view text,
                                                      const KolvaSceneChangeSettings& settings)
{
    KolvaManuscriptParser parser;
    const std::vector<KolvaManuscriptScene> scenes = parser.parse(text, settings);

    KolvaManuscriptTextMetrics metrics;
    metrics.totalCharCount = s_countManuscriptChars(text);
    metrics.sceneCount = scenes.size();
    for (const KolvaManuscriptScene& scene : scenes) {
        if (scene.endKind == KolvaSceneEndKind::HardSceneChange)
            ++metrics.hardSceneChangeCount;
        else if (scene.endKind == KolvaSceneEndKind::SoftSceneChange)
            ++metrics.softSceneChangeCount;
        for (const KolvaManuscriptBlock& block : scene.blocks) {
            if (block.type != KolvaManuscriptBlockType::Dialogue)
                continue;
            // The bases are what the reader sees, so count their units as they stand.
            // Counting each base again with the full notation would read a merged plain
            // piece such as 東京《…》 (shown literally after ｜) as ruby, or a "---" line
            // as front matter, and count dialogue short of what the total counts for it.
            for (const KolvaRubySegmentView& segment : block.segments)
                metrics.dialogueCharCount += s_countNonWhitespaceUnits(segment.base);
        }
    }
    return metrics;
}
