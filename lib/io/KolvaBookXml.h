// Text escaping shared by the EPUB and ODT builders: UTF-16 manuscript text into
// UTF-8 XML character data, with each format's own tab and line-break markup.
//
// Threads: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

struct KolvaBookXmlMarkup {
    const char* tab;             // written for U+0009
    const char* lineBreak;       // written for U+000A unless line breaks are dropped
    const char* refusedMessage;  // text of the failure for a character XML cannot hold
};

// Appends `text` to `out`: & < > " ' become entities, CR disappears, tab and LF
// become the format's markup (LF nothing when `dropLineBreaks`). Any other
// character below U+0020, and the noncharacters U+FFFE and U+FFFF, cannot appear
// in an XML document at all: they fail with markup.refusedMessage. Unpaired
// surrogates become U+FFFD.
void s_xmlEscapeBookText(std::string& out, std::u16string_view text, bool dropLineBreaks,
    const KolvaBookXmlMarkup& markup);

// Appends UTF-16 text as UTF-8 (unpaired surrogates become U+FFFD) without stopping at NUL.
void s_appendUtf16AsUtf8(std::string& out, std::u16string_view text);
