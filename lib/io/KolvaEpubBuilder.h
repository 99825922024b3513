// writeEpub: the collected manuscripts of one output run as an EPUB 3 book, one
// XHTML chapter per manuscript, packed with KolvaStoreZipWriter.
//
// Archive, in this order (documents are UTF-8 with no whitespace between elements;
// XML ones open with <?xml version="1.0" encoding="UTF-8"?>):
//   1. "mimetype", stored: the 20 bytes "application/epub+zip".
//   2. "META-INF/container.xml", deflated: one rootfile, full-path "EPUB/package.opf",
//      media-type "application/oebps-package+xml".
//   3. "EPUB/package.opf", deflated: package version 3.0, unique-identifier "bookid";
//      metadata dc:identifier id="bookid" "urn:uuid:<new uuid>", dc:title (the title,
//      "無題" when empty), dc:language "ja", dc:creator (only when the author is not
//      empty), meta dcterms:modified (UTC, YYYY-MM-DDThh:mm:ssZ); manifest: "nav"
//      (nav.xhtml, properties nav), "css" (styles/book.css), one item per chapter;
//      spine: one itemref per chapter (not the navigation). A vertical-writing book's
//      spine carries page-progression-direction="rtl", so readers turn its pages
//      right to left as vertical text runs.
//   4. "EPUB/nav.xhtml", deflated: <title> the book title ("目次" when empty), a
//      nav epub:type="toc" with <h1>目次</h1> and an <ol> of links to the chapters.
//   5. "EPUB/styles/book.css", deflated: seven rules; the first sets writing-mode
//      horizontal-tb, or vertical-rl for vertical writing.
//   6. "EPUB/text/chapter-NNNN.xhtml", deflated, one per manuscript in input order,
//      numbered from 1 with at least four digits (chapter-0001 ... chapter-10000):
//      <title> the headings joined with " / " ("本文" without headings), then a
//      section epub:type="chapter" holding h1..h6 (deeper headings stay h6) and the
//      paragraphs: p.body (narration), p.dialogue, p.blank, p.soft-scene and
//      p.hard-scene (the scene-change marker). Ruby is <ruby>base<rt>reading</rt></ruby>.
//
// A title, author or chapter title made only of spaces, tabs and line breaks counts
// as empty: XML reads it as no text, and a book with an empty title or link text
// is not valid.
//
// Threads: runs on the output worker; all state is local to the call.
#pragma once

#include "io/KolvaManuscriptOutputSource.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct KolvaEpubOptions {
    bool writeHeadings = true;       // each manuscript's headings as h1..h6
    bool mergeDialogueLines = true;  // line breaks inside dialogue are dropped
    bool verticalWriting = false;    // vertical-rl style sheet, right-to-left spine
    std::u16string sceneChangeMarker = u"\uFF0A\uFF0A\uFF0A\uFF0A"; // hard scene break text
    uint32_t rubyPolicy = 0;         // 0 every ruby, 1 first per chapter, 2 first in the book
    std::u16string title;
    std::u16string author;           // no creator element when empty
};

struct KolvaEpubChapter {
    std::string id;    // "chapter-0001"
    std::string href;  // "text/chapter-0001.xhtml"
    std::u16string title;
    std::string xhtml;
};

// Builds the book and writes it to `outputPath`, which it returns. Every chapter is
// generated before the file is touched; the book appears under its name only when
// complete, and a failure leaves any earlier file of that name as it was.
// Refusals: "EPUB出力対象がありません。", "EPUB出力先が未指定です。",
// "EPUBに書き出せない制御文字が含まれています。"; file failures as KolvaStoreZipWriter.
std::filesystem::path writeEpub(const std::vector<KolvaManuscriptOutputSource>& sources,
    const std::filesystem::path& outputPath, const KolvaEpubOptions& options);
