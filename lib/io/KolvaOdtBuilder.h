// writeOdt: the collected manuscripts of one output run as an OpenDocument text
// (ODF 1.2) laid out as a Japanese submission manuscript: landscape A4, vertical
// writing (tb-rl) on a character grid, a cover page, then the body with headings,
// dialogue and scene breaks and centred page numbers from the first body page on.
//
// Archive, in this order (XML is UTF-8 with no whitespace between elements and
// opens with <?xml version="1.0" encoding="UTF-8"?>):
//   1. "mimetype", stored: the 39 bytes "application/vnd.oasis.opendocument.text".
//   2. "styles.xml", deflated: office:document-styles (namespaces office, style,
//      text, fo, svg, loext; office:version 1.2) holding
//      - font faces Century, Times New Roman, ＭＳ 明朝;
//      - common paragraph styles: the default style (ideograph-alpha autospace,
//        hanging punctuation, strict line break), Standard, SorvandelBody (no
//        line height of its own: on the page grid a proportional line height
//        makes every text line take two grid lines), Heading, Heading_20_1..3
//        (18/16/14pt bold, outline levels 1..3), SorvandelDialogue,
//        SorvandelBlank, SorvandelSoftSceneBreak, SorvandelHardSceneBreak,
//        SorvandelFooterPageNumber (centred);
//      - page layouts SorvandelBodyPageLayout and SorvandelFirstPageLayout: 29.7cm
//        x 21.001cm landscape, margins 2cm (body bottom 0.7cm for the footer),
//        writing-mode tb-rl, layout grid "both" with
//          layout-grid-lines        = lines (pageLines clamped to 10..60)
//          layout-grid-base-height  = 17.052 / chars cm (body), 16.968 / chars (first)
//          layout-grid-ruby-height  = base x 0.783 (body), base x 0.787 (first),
//                                     less where the lines would not all fit
//                                     across the page (25.7cm less 1mm)
//        where chars is pageCharacters clamped to 20..80, each written "%.3fcm";
//      - master pages "Standard" (body layout, footer with a page-number field) and
//        "First_20_Page" (first layout, no footer, followed by itself so that a
//        synopsis running past the cover stays unnumbered).
//   3. "content.xml", deflated: office:document-content (namespaces office, style,
//      text, fo, loext) with automatic styles (SorvandelRuby, the cover paragraph
//      styles, the SorvandelBodyStart* styles that break to a new page on the
//      Standard master and restart numbering at 1), then office:text holding the
//      cover (title or "【作品タイトル】", pen name or "【ペンネーム】", "【あらすじ】"
//      and the synopsis) and the manuscripts: text:h headings (Heading_20_1..3,
//      outline level at most 3), text:p paragraphs of the styles above, and
//      text:ruby with ruby-base and ruby-text.
//   4. "META-INF/manifest.xml", deflated: entries "/", "content.xml", "styles.xml".
//
// Threads: runs on the output worker; all state is local to the call.
#pragma once

#include "io/KolvaManuscriptOutputSource.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct KolvaOdtOptions {
    bool writeHeadings = true;
    bool mergeDialogueLines = true;  // line breaks inside dialogue are dropped
    uint32_t pageCharacters = 42;    // characters per line of the page grid (20..80 used)
    uint32_t pageLines = 34;         // lines per page of the page grid (10..60 used)
    uint32_t synopsisPlacement = 0;  // 0 on the cover page, 1 on a second page
    uint32_t manuscriptSeparator = 0; // between grouped manuscripts: 0 hard scene break, 1 blank, 2 nothing
    std::u16string sceneChangeMarker = u"\uFF0A\uFF0A\uFF0A\uFF0A";
    uint32_t rubyPolicy = 0;         // 0 every ruby, 1 first per manuscript, 2 first in the document
    std::u16string title;
    std::u16string author;
    std::u16string synopsis = u"あらすじを入力してください。";
};

// Builds the document and writes it to `outputPath`, which it returns. The file
// appears under its name only when complete; a failure leaves any earlier file
// of that name as it was. Refusals: "ODT出力対象がありません。",
// "ODT出力先が未指定です。", "ODTに書き出せない制御文字が含まれています。"; file
// failures as KolvaStoreZipWriter.
std::filesystem::path writeOdt(const std::vector<KolvaManuscriptOutputSource>& sources,
    const std::filesystem::path& outputPath, const KolvaOdtOptions& options);

// The two generated documents, for callers that look at them without a file.
std::string s_odtStylesXml(const KolvaOdtOptions& options);
std::string s_odtContentXml(const std::vector<KolvaManuscriptOutputSource>& sources, const KolvaOdtOptions& options);
