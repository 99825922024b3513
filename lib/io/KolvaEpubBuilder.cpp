// The EPUB 3 builder; the book's layout is described in the header.
#include "io/KolvaEpubBuilder.h"

#include "io/KolvaBookXml.h"
#include "io/KolvaStoreZipWriter.h"
#include "core/KolvaErrors.h"
#include "core/KolvaGuidText.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>
#include <unordered_set>

namespace {

// Tab becomes a character reference and LF becomes an XHTML empty br element.
constexpr KolvaBookXmlMarkup kEpubMarkup{"&#9;", "<br />", "EPUBに書き出せない制御文字が含まれています。"};

constexpr const char* kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
constexpr const char* kXhtmlStart = R"(<?xml version="1.0" encoding="UTF-8"?><!DOCTYPE html>)"
                                    R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops")"
                                    R"( lang="ja" xml:lang="ja"><head><title>)";

// Carries the options through the chapter builders along with the ruby already written:
// bookRubyKeys lasts for the whole book, while chapterRubyKeys is cleared at the start of each
// chapter.
struct KolvaEpubBuilderState {
    KolvaEpubOptions options;
    std::unordered_set<std::u16string> bookRubyKeys;
    std::unordered_set<std::u16string> chapterRubyKeys;
};

// Text that XML reads as nothing: titles, link texts and the creator must not be empty
// in a valid book, so such a name falls back like an empty one.
bool s_isBlankXmlText(std::u16string_view text)
{
    return std::all_of(text.begin(), text.end(),
        [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; });
}

void s_xmlEscapeEpub(std::string& out, std::u16string_view text, bool dropLineBreaks)
{
    s_xmlEscapeBookText(out, text, dropLineBreaks, kEpubMarkup);
}

// A plain segment is only escaped. For ruby under a nonzero policy, the key is base, LF, reading,
// so the same base with another reading counts as new. A key already in the set writes only the
// base. Policy 2 uses the book set; any other nonzero value uses the chapter set.
void s_epubRuby(std::string& out, const KolvaRubySegmentView& segment, bool dropLineBreaks, KolvaEpubBuilderState& state)
{
    if (segment.type != KolvaRubySegmentType::Ruby) {
        s_xmlEscapeEpub(out, segment.base, dropLineBreaks);
        return;
    }
    const uint32_t policy = state.options.rubyPolicy;
    if (policy != 0) {
        std::u16string key(segment.base);
        key += u'\n';
        key += segment.reading;
        auto& keys = policy == 2 ? state.bookRubyKeys : state.chapterRubyKeys;
        if (!keys.insert(std::move(key)).second) {
            s_xmlEscapeEpub(out, segment.base, dropLineBreaks);
            return;
        }
    }
    // Inside ruby, line breaks are always dropped, whatever dropLineBreaks says.
    out += "<ruby>";
    s_xmlEscapeEpub(out, segment.base, true);
    out += "<rt>";
    s_xmlEscapeEpub(out, segment.reading, true);
    out += "</rt></ruby>";
}

// Writes the head (escaped title, style sheet link relative to the text folder), then the
// headings, one paragraph per block, and a scene-end paragraph after each scene.
std::string s_epubChapterXhtml(const KolvaManuscriptOutputSource& source, std::u16string_view title,
    KolvaEpubBuilderState& state)
{
    std::string out;
    out.reserve(16384);
    out += kXhtmlStart;
    s_xmlEscapeEpub(out, title, true);
    out += R"(</title><link rel="stylesheet" type="text/css" href="../styles/book.css" /></head>)"
           R"(<body><section epub:type="chapter">)";

    // Clearing here is what makes policy 1 restart per chapter. Chapters are built one after
    // another, so this must come before the first block.
    state.chapterRubyKeys.clear();
    if (state.options.writeHeadings) {
        for (size_t i = 0; i < source.headings.size(); ++i) {
            // The level is the heading index plus one, capped at 6: index 0 gives h1, and index 7
            // gives '1' + 5, which is h6.
            const char level = static_cast<char>('1' + std::min<size_t>(i, 5));
            out += "<h";
            out += level;
            out += '>';
            s_xmlEscapeEpub(out, source.headings[i], true);
            out += "</h";
            out += level;
            out += '>';
        }
    }
    for (const KolvaManuscriptScene& scene : source.scenes) {
        for (const KolvaManuscriptBlock& block : scene.blocks) {
            // The no-break space gives the empty paragraph content, so it still takes up a line.
            if (block.type == KolvaManuscriptBlockType::BlankLine) {
                out += R"(<p class="blank">&#160;</p>)";
                continue;
            }
            const bool dialogue = block.type == KolvaManuscriptBlockType::Dialogue;
            out += dialogue ? R"(<p class="dialogue">)" : R"(<p class="body">)";
            // Only dialogue drops line breaks, and only when mergeDialogueLines is set; narration
            // keeps each LF as a br.
            const bool drop = dialogue && state.options.mergeDialogueLines;
            for (const KolvaRubySegmentView& segment : block.segments)
                s_epubRuby(out, segment, drop, state);
            out += "</p>";
        }
        // SoftSceneChange writes an empty spacer paragraph, HardSceneChange writes the marker
        // text, and EndOfText writes nothing.
        switch (scene.endKind) {
        case KolvaSceneEndKind::SoftSceneChange:
            out += R"(<p class="soft-scene">&#160;</p>)";
            break;
        case KolvaSceneEndKind::HardSceneChange:
            out += R"(<p class="hard-scene">)";
            s_xmlEscapeEpub(out, state.options.sceneChangeMarker, true);
            out += "</p>";
            break;
        case KolvaSceneEndKind::EndOfText:
            break;
        }
    }
    out += "</section></body></html>";
    return out;
}

// Ids count from 1 in input order. %04zu pads to four digits and writes wider numbers in full
// (10000 gives chapter-10000); the buffer of 32 holds any of them.
std::vector<KolvaEpubChapter> s_buildEpubChapters(const std::vector<KolvaManuscriptOutputSource>& sources,
    KolvaEpubBuilderState& state)
{
    std::vector<KolvaEpubChapter> chapters;
    chapters.reserve(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        const KolvaManuscriptOutputSource& source = sources[i];
        KolvaEpubChapter chapter;
        char id[32];
        std::snprintf(id, sizeof id, "chapter-%04zu", i + 1);
        chapter.id = id;
        chapter.href = "text/" + chapter.id + ".xhtml";
        // Headings are joined with " / ", so "A" and "B" give "A / B". A title that is blank
        // afterwards takes the fallback text.
        for (size_t h = 0; h < source.headings.size(); ++h) {
            if (h > 0)
                chapter.title += u" / ";
            chapter.title += source.headings[h];
        }
        if (s_isBlankXmlText(chapter.title))
            chapter.title = u"本文";
        // The chapter page is given the final title, fallback included, so its <title> matches the
        // navigation link.
        chapter.xhtml = s_epubChapterXhtml(source, chapter.title, state);
        chapters.push_back(std::move(chapter));
    }
    return chapters;
}

// Converts the current time to UTC with POSIX gmtime_r, in whole seconds with a Z suffix, as the
// format dcterms:modified uses.
std::string s_utcTimestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned(utc.tm_year + 1900),
        unsigned(utc.tm_mon + 1), unsigned(utc.tm_mday), unsigned(utc.tm_hour), unsigned(utc.tm_min),
        unsigned(utc.tm_sec));
    return text;
}

std::string s_epubPackageOpf(const KolvaEpubOptions& options, const std::vector<KolvaEpubChapter>& chapters)
{
    std::string out;
    // The reserve is an estimate per chapter; the string grows past it if needed.
    out.reserve(1024 + chapters.size() * 160);
    out += kXmlDeclaration;
    out += R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="bookid">)";
    out += R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)";
    out += R"(<dc:identifier id="bookid">)";
    // A fresh identifier is made on every call, so each build of the same manuscripts is a
    // different book.
    out += "urn:uuid:" + s_newGuidString(); // hexadecimal digits and hyphens only
    out += "</dc:identifier><dc:title>";
    s_xmlEscapeEpub(out, s_isBlankXmlText(options.title) ? std::u16string_view(u"無題") : options.title, true);
    out += "</dc:title><dc:language>ja</dc:language>";
    if (!s_isBlankXmlText(options.author)) {
        out += "<dc:creator>";
        s_xmlEscapeEpub(out, options.author, true);
        out += "</dc:creator>";
    }
    out += R"(<meta property="dcterms:modified">)" + s_utcTimestamp() + "</meta></metadata>";
    out += R"(<manifest><item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)"
           R"(<item id="css" href="styles/book.css" media-type="text/css"/>)";
    // Manifest items and spine itemrefs walk the same chapter list, so reading order is input
    // order.
    for (const KolvaEpubChapter& chapter : chapters)
        out += R"(<item id=")" + chapter.id + R"(" href=")" + chapter.href
            + R"(" media-type="application/xhtml+xml"/>)";
    out += "</manifest>";
    // The spine alone sets page direction; the style sheet sets the text direction to match.
    out += options.verticalWriting ? R"(<spine page-progression-direction="rtl">)" : "<spine>";
    for (const KolvaEpubChapter& chapter : chapters)
        out += R"(<itemref idref=")" + chapter.id + R"("/>)";
    out += "</spine></package>";
    return out;
}

std::string s_epubNavXhtml(const KolvaEpubOptions& options, const std::vector<KolvaEpubChapter>& chapters)
{
    std::string out;
    out.reserve(1024 + chapters.size() * 96);
    out += kXhtmlStart;
    // With a blank book title, the page title becomes the same fixed text as the heading.
    s_xmlEscapeEpub(out, s_isBlankXmlText(options.title) ? std::u16string_view(u"目次") : options.title, true);
    out += R"(</title><link rel="stylesheet" type="text/css" href="styles/book.css" /></head>)"
           R"(<body><nav epub:type="toc" id="toc"><h1>目次</h1><ol>)";
    for (const KolvaEpubChapter& chapter : chapters) {
        // The href is relative to the EPUB folder, as in the manifest; nav.xhtml lives there.
        out += R"(<li><a href=")" + chapter.href + R"(">)";
        s_xmlEscapeEpub(out, chapter.title, true);
        out += "</a></li>";
    }
    out += "</ol></nav></body></html>";
    return out;
}

std::string s_epubStyleSheet(const KolvaEpubOptions& options)
{
    // Only this first rule depends on the options; the six that follow are fixed.
    std::string out = options.verticalWriting
        ? "html { writing-mode: vertical-rl; -epub-writing-mode: vertical-rl; }\n"
        : "html { writing-mode: horizontal-tb; -epub-writing-mode: horizontal-tb; }\n";
    out += "body { margin: 0; padding: 1.5em; font-family: \"ＭＳ 明朝\", serif; line-height: 1.8; }\n"
           "h1, h2, h3, h4, h5, h6 { font-weight: 700; margin: 0 0 1em; }\n"
           "p { margin: 0 0 0.8em; }\n"
           "p.blank, p.soft-scene { min-height: 1em; }\n"
           "p.hard-scene { margin: 1em 0; }\n"
           "rt { font-size: 0.5em; }\n";
    return out;
}

// A view of the string's bytes, with no copy: the text must outlive the span.
std::span<const uint8_t> s_bytesOf(std::string_view text)
{
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

} // namespace

std::filesystem::path writeEpub(const std::vector<KolvaManuscriptOutputSource>& sources,
    const std::filesystem::path& outputPath, const KolvaEpubOptions& options)
{
    // Both refusals come before any chapter is built or any file is touched.
    if (sources.empty())
        s_throwRuntimeError("EPUB出力対象がありません。");
    if (outputPath.empty())
        s_throwRuntimeError("EPUB出力先が未指定です。");

    // The state is local to this call, so the ruby sets of one book never leak into another.
    KolvaEpubBuilderState state;
    state.options = options;
    // Every chapter exists before the file does: a bad character fails the run early.
    const std::vector<KolvaEpubChapter> chapters = s_buildEpubChapters(sources, state);

    // The writer holds the output until finish(); a throw before then leaves any earlier file of
    // that name as it was.
    KolvaStoreZipWriter zip(outputPath);
    constexpr std::string_view kMimetype = "application/epub+zip";
    // EPUB readers require "mimetype" as the first entry, uncompressed, so it is added before
    // every other entry with the stored method.
    zip.addEntry("mimetype", s_bytesOf(kMimetype), s_bytesOf(kMimetype), KolvaStoreZipWriter::kMethodStored);
    // The container points readers at package.opf, which names every other entry.
    zip.addDeflatedEntry("META-INF/container.xml",
        std::string(kXmlDeclaration)
            + R"(<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
              R"(<rootfiles><rootfile full-path="EPUB/package.opf" media-type="application/oebps-package+xml"/>)"
              R"(</rootfiles></container>)");
    zip.addDeflatedEntry("EPUB/package.opf", s_epubPackageOpf(options, chapters));
    zip.addDeflatedEntry("EPUB/nav.xhtml", s_epubNavXhtml(options, chapters));
    zip.addDeflatedEntry("EPUB/styles/book.css", s_epubStyleSheet(options));
    // Each chapter is written at "EPUB/" plus its href, the same path the manifest and the
    // navigation use.
    for (const KolvaEpubChapter& chapter : chapters)
        zip.addDeflatedEntry("EPUB/" + chapter.href, chapter.xhtml);
    // Only finish() completes the archive; the path is returned after it.
    zip.finish();
    return outputPath;
}
