// Escaping of manuscript text for the book formats; see the header.
#include "io/KolvaBookXml.h"

#include "core/KolvaErrors.h"
#include "platform/KolvaUnicode.h"

// ASCII units take the fast path. A high surrogate followed by a low one combines into one code
// point; any other surrogate becomes U+FFFD. Example: D83D DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600, which is written as four bytes.
void s_appendUtf16AsUtf8(std::string& out, std::u16string_view text)
{
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char16_t c = text[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        char32_t cp = c;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            cp = 0xFFFD;
        }
        s_appendUtf8(out, cp);
    }
}

void s_xmlEscapeBookText(std::string& out, std::u16string_view text, bool dropLineBreaks,
    const KolvaBookXmlMarkup& markup)
{
    // Characters that need no change are gathered as a run from runStart and converted in one
    // call, so a surrogate pair inside a run stays whole.
    size_t runStart = 0;
    const auto flush = [&](size_t end) {
        if (end > runStart)
            s_appendUtf16AsUtf8(out, text.substr(runStart, end - runStart));
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const char* replacement = nullptr;
        switch (c) {
        case u'\t':
            replacement = markup.tab;
            break;
        case u'\n':
            replacement = dropLineBreaks ? "" : markup.lineBreak;
            break;
        case u'\r':
            replacement = "";
            break;
        case u'"':
            replacement = "&quot;";
            break;
        case u'&':
            replacement = "&amp;";
            break;
        case u'\'':
            replacement = "&apos;";
            break;
        case u'<':
            replacement = "&lt;";
            break;
        case u'>':
            replacement = "&gt;";
            break;
        case 0xFFFE:
        case 0xFFFF:
            s_throwRuntimeError(markup.refusedMessage);
        default:
            if (c < 0x20)
                s_throwRuntimeError(markup.refusedMessage);
            // Ordinary characters, surrogates included, only extend the current run; a replaced
            // character is what ends it.
            continue;
        }
        // The run is flushed before the replacement so the output keeps the input order; runStart
        // then moves past the replaced unit.
        flush(i);
        out += replacement;
        runStart = i + 1;
    }
    flush(text.size());
}
