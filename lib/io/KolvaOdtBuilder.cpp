// The ODT builder; the document's layout is described in the header.
#include "io/KolvaOdtBuilder.h"

#include "io/KolvaBookXml.h"
#include "io/KolvaStoreZipWriter.h"
#include "core/KolvaErrors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>
#include <unordered_set>

namespace {

// ODT spellings handed to the shared book-text escaper: the tab element, the line-break element
// and the message used when the text holds control characters it cannot write.
constexpr KolvaBookXmlMarkup kOdtMarkup{
    "<text:tab/>", "<text:line-break/>", "ODTに書き出せない制御文字が含まれています。"};

constexpr const char* kXmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
// Namespace declarations spliced into the root elements of styles.xml and content.xml; each prefix
// used in the markup below must be declared here, or the part is not well-formed.
constexpr const char* kNsOffice = R"( xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")";
constexpr const char* kNsStyle = R"( xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0")";
constexpr const char* kNsText = R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")";
constexpr const char* kNsFo = R"( xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0")";
constexpr const char* kNsSvg = R"( xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0")";
constexpr const char* kNsLoext = R"( xmlns:loext="urn:org:documentfoundation:names:experimental:office:xmlns:loext:1.0")";

// State carried across all manuscripts of one content.xml; s_odtContentXml makes a fresh one per
// call, so ruby sets, heading path and flags always start empty.
struct KolvaOdtWriterState {
    KolvaOdtOptions options;
    // Base-and-reading keys already written as ruby under policy 2, kept for the whole document.
    std::unordered_set<std::u16string> documentRubyKeys;
    // The same keys under policy 1, cleared at the start of each manuscript.
    std::unordered_set<std::u16string> manuscriptRubyKeys;
    // Headings of the previous manuscript, compared with the next one's so that only the part that
    // changed is written again.
    std::vector<std::u16string> lastHeadingPath;
    // True until the first body paragraph or heading after the cover has taken its page-starting
    // style.
    bool bodyStartPending = true;
    // Set once any grouped manuscript has been written; a separator is only placed before a later
    // grouped one.
    bool groupedWritten = false;
};

void s_xmlEscapeOdt(std::string& out, std::u16string_view text, bool dropLineBreaks)
{
    s_xmlEscapeBookText(out, text, dropLineBreaks, kOdtMarkup);
}

// The first body paragraph or heading after the cover opens the first numbered page.
std::string_view s_odtBodyStartStyleName(KolvaOdtWriterState& state, std::string_view styleName)
{
    // Only the first call after the cover swaps the style; every later call returns the name
    // unchanged.
    if (!state.bodyStartPending)
        return styleName;
    state.bodyStartPending = false;
    // Each returned name must match one of the page-starting styles that s_odtContentXml defines
    // from its bodyStarts table; any other style falls back to the plain body variant.
    if (styleName == "Heading_20_1")
        return "SorvandelBodyStartHeading1";
    if (styleName == "Heading_20_2")
        return "SorvandelBodyStartHeading2";
    if (styleName == "Heading_20_3")
        return "SorvandelBodyStartHeading3";
    if (styleName == "SorvandelDialogue")
        return "SorvandelBodyStartDialogue";
    if (styleName == "SorvandelBlank")
        return "SorvandelBodyStartBlank";
    return "SorvandelBodyStartBody";
}

void s_odtParagraphStart(std::string& out, std::string_view styleName)
{
    out += R"(<text:p text:style-name=")";
    out += styleName;
    out += R"(">)";
}

void s_odtEmptyParagraph(std::string& out, std::string_view styleName)
{
    out += R"(<text:p text:style-name=")";
    out += styleName;
    out += R"("/>)";
}

void s_odtTextParagraph(std::string& out, std::string_view styleName, std::u16string_view text)
{
    s_odtParagraphStart(out, styleName);
    // Titles, headings and cover texts are passed to the escaper with dropLineBreaks set.
    s_xmlEscapeOdt(out, text, true);
    out += "</text:p>";
}

void s_odtHardSceneBreak(std::string& out, const KolvaOdtWriterState& state)
{
    s_odtTextParagraph(out, "SorvandelHardSceneBreak", state.options.sceneChangeMarker);
}

void s_odtCoverPage(std::string& out, const KolvaOdtOptions& options)
{
    // Empty title, author or synopsis fall back to bracketed placeholders, so the cover always has
    // the same paragraphs.
    s_odtTextParagraph(out, "SorvandelCoverTitle", options.title.empty() ? u"【作品タイトル】" : options.title);
    s_odtEmptyParagraph(out, "SorvandelCoverBlank");
    s_odtEmptyParagraph(out, "SorvandelCoverBlank");
    s_odtTextParagraph(out, "SorvandelCoverAuthor", options.author.empty() ? u"【ペンネーム】" : options.author);
    s_odtEmptyParagraph(out, "SorvandelCoverBlank");
    s_odtEmptyParagraph(out, "SorvandelCoverBlank");
    // Placement 1 uses the label style that breaks to a new cover page; any other value keeps the
    // synopsis on the first page.
    s_odtTextParagraph(out,
        options.synopsisPlacement == 1 ? "SorvandelCoverSynopsisLabelSecondPage" : "SorvandelCoverSynopsisLabel",
        u"【あらすじ】");
    s_odtTextParagraph(out, "SorvandelCoverSynopsisPrompt",
        options.synopsis.empty() ? u"あらすじを入力してください。" : options.synopsis);
}

// Writes the headings that differ from the previous manuscript's; true when the
// manuscript opened a heading of its own.
bool s_odtHeading(std::string& out, const KolvaManuscriptOutputSource& source, KolvaOdtWriterState& state)
{
    // Clearing the path here means the next manuscript that has headings writes all of them again.
    if (!state.options.writeHeadings || source.headings.empty()) {
        state.lastHeadingPath.clear();
        return false;
    }
    const std::vector<std::u16string>& path = source.headings;
    const std::vector<std::u16string>& last = state.lastHeadingPath;
    size_t common = 0;
    // Counts the leading names shared with the previous path; for example, previous [A, B] and new
    // [A, C] give common 1, so only C is written, at level 2.
    while (common < path.size() && common < last.size() && path[common] == last[common])
        ++common;
    size_t start = common;
    // An identical path has nothing new: a grouped manuscript writes no heading and reports false,
    // so the caller may place a separator instead.
    if (common == path.size()) {
        if (source.grouped) {
            state.lastHeadingPath = path;
            return false;
        }
        // For example, previous [A, B] and new [A, B], not grouped, writes B again at level 2.
        start = path.size() - 1; // a new manuscript under the same path repeats its own heading
    }
    for (size_t i = start; i < path.size(); ++i) {
        // An empty name writes nothing, but the names below it keep their depth, so the level
        // follows the index, not the count written.
        if (path[i].empty())
            continue;
        const size_t level = i + 1;
        // Depths beyond 3 share the third heading style, and the outline level is capped at 3 the
        // same way.
        const char* style = level == 1 ? "Heading_20_1" : level == 2 ? "Heading_20_2" : "Heading_20_3";
        out += R"(<text:h text:style-name=")";
        // The first heading after the cover takes its page-starting variant, so the body opens on
        // a fresh numbered page.
        out += s_odtBodyStartStyleName(state, style);
        out += R"(" text:outline-level=")";
        out += static_cast<char>('0' + std::min<size_t>(level, 3));
        out += R"(">)";
        s_xmlEscapeOdt(out, path[i], true);
        out += "</text:h>";
    }
    state.lastHeadingPath = path;
    return true;
}

void s_odtRuby(std::string& out, const KolvaRubySegmentView& segment, bool dropLineBreaks, KolvaOdtWriterState& state)
{
    if (segment.type != KolvaRubySegmentType::Ruby) {
        s_xmlEscapeOdt(out, segment.base, dropLineBreaks);
        return;
    }
    const uint32_t policy = state.options.rubyPolicy;
    // Under policy 1 or 2, a base and reading pair already in the set is written as plain base
    // text; any other policy writes every ruby.
    if (policy == 1 || policy == 2) {
        std::u16string key(segment.base);
        key += u'\n';
        key += segment.reading;
        auto& keys = policy == 2 ? state.documentRubyKeys : state.manuscriptRubyKeys;
        // The insert both tests and records the key, so the first occurrence is kept as ruby and
        // later ones fall through to plain text.
        if (!keys.insert(std::move(key)).second) {
            s_xmlEscapeOdt(out, segment.base, dropLineBreaks);
            return;
        }
    }
    out += R"(<text:ruby text:style-name="SorvandelRuby"><text:ruby-base>)";
    // Base and reading are always escaped with dropLineBreaks set, whatever the caller asked for
    // the rest of the paragraph.
    s_xmlEscapeOdt(out, segment.base, true);
    out += "</text:ruby-base><text:ruby-text>";
    s_xmlEscapeOdt(out, segment.reading, true);
    out += "</text:ruby-text></text:ruby>";
}

void s_odtManuscriptBody(std::string& out, const KolvaManuscriptOutputSource& source, KolvaOdtWriterState& state)
{
    // Clearing here makes policy 1 restart its first-occurrence tracking with each manuscript.
    state.manuscriptRubyKeys.clear();
    const bool wroteHeading = s_odtHeading(out, source, state);
    // A separator goes only between two grouped manuscripts when no new heading came between them.
    if (source.grouped && !wroteHeading && state.groupedWritten) {
        // Separator 1 is an empty blank paragraph, 2 is nothing, and any other value is the hard
        // scene-change marker.
        switch (state.options.manuscriptSeparator) {
        case 1:
            s_odtEmptyParagraph(out, "SorvandelBlank");
            break;
        case 2:
            break;
        default:
            s_odtHardSceneBreak(out, state);
            break;
        }
    }
    for (const KolvaManuscriptScene& scene : source.scenes) {
        for (const KolvaManuscriptBlock& block : scene.blocks) {
            if (block.type == KolvaManuscriptBlockType::BlankLine) {
                // Blank lines and text paragraphs go through the body-start swap, so whichever
                // comes first after the cover opens page 1.
                s_odtEmptyParagraph(out, s_odtBodyStartStyleName(state, "SorvandelBlank"));
                continue;
            }
            const bool dialogue = block.type == KolvaManuscriptBlockType::Dialogue;
            s_odtParagraphStart(out, s_odtBodyStartStyleName(state, dialogue ? "SorvandelDialogue" : "SorvandelBody"));
            // Only dialogue paragraphs, and only when merging is on, have their line breaks
            // handled with dropLineBreaks set; narration keeps the setting off.
            const bool drop = dialogue && state.options.mergeDialogueLines;
            for (const KolvaRubySegmentView& segment : block.segments)
                s_odtRuby(out, segment, drop, state);
            out += "</text:p>";
        }
        // A soft change is an empty styled paragraph, a hard change repeats the marker text, and
        // the end of text adds nothing.
        switch (scene.endKind) {
        case KolvaSceneEndKind::SoftSceneChange:
            s_odtEmptyParagraph(out, "SorvandelSoftSceneBreak");
            break;
        case KolvaSceneEndKind::HardSceneChange:
            s_odtHardSceneBreak(out, state);
            break;
        case KolvaSceneEndKind::EndOfText:
            break;
        }
    }
    if (source.grouped)
        state.groupedWritten = true;
}

std::string s_cm(double value)
{
    char text[32];
    // Fixed three decimals, for example 0.425 gives "0.425cm"; s_odtCharacterBase already rounds
    // to this precision, so printing does not move a value across a twip boundary.
    std::snprintf(text, sizeof text, "%.3fcm", value);
    return text;
}

// Characters run down the text area: 17.05cm on body pages (21.001cm less the
// margins and the footer), 17.001cm on cover pages. The word processor keeps
// lengths in whole twips (1/1440 inch), each written length rounded to the nearest,
// and fits only as many characters a line as whole character cells fit; a cell
// rounded up by a fraction of a twip loses the line its last character (40 a line
// gives 39). The base height is held to the largest three-decimal length that
// rounds to no more than the cell that fits.
double s_odtCharacterBase(uint32_t chars, double base, double span)
{
    constexpr double kTwipsPerCm = 1440 / 2.54;
    // Whole twips of the span, divided among the characters and floored to a whole cell; for 40
    // characters, 17.05cm is 9,666 twips, and 9,666 / 40 = 241.65, which floors to 241.
    const double cellTwips = std::floor(std::floor(span * kTwipsPerCm) / chars);
    // The largest thousandth of a centimetre still below half a twip over the cell; for 241 twips
    // this is 0.425cm, about 240.9 twips, which rounds to 241, while 0.426cm would round to 242.
    const double fitting = (std::ceil((cellTwips + 0.5) / kTwipsPerCm * 1000) - 1) / 1000;
    // Never raises the requested base: 17.052 / 40 = 0.4263 gives 0.425, but a base already below
    // the fitting value is kept.
    return std::min(base, fitting);
}

// Lines run across the page: 29.7cm less the 2cm margins on either side. A grid
// whose lines (base plus ruby height each) would not all fit there is shown with
// fewer lines than it promises, as happens when few characters a line make the
// characters large (20 x 20). The ruby space then gives way so that every line
// fits, keeping a millimetre for the word processor's rounding. When even the bare
// characters cannot fit, shrinking the ruby space would not help, and it stays.
double s_odtRubyHeight(uint32_t lines, double base, double ruby)
{
    constexpr double kLineSpan = 29.7 - 2 * 2 - 0.1;
    // Space a line leaves for ruby, floored to a thousandth; the 1e-6 keeps an exact quotient such
    // as 0.428 from flooring to 0.427.
    const double room = std::floor((kLineSpan / lines - base) * 1000 + 1e-6) / 1000;
    // For example, 20 x 20 gives base 0.852 and ruby 0.667, but 25.6 / 20 - 0.852 = 0.428, so ruby
    // shrinks to 0.428; the default 42 x 34 leaves 0.346, more than its 0.318 ruby, which then
    // stays.
    return room >= 0 && room < ruby ? room : ruby;
}

std::string s_odtPageLayout(const char* name, uint32_t lines, double base, double ruby, bool body)
{
    std::string out = R"(<style:page-layout style:name=")";
    out += name;
    out += R"("><style:page-layout-properties fo:page-width="29.7cm" fo:page-height="21.001cm")"
           R"( style:num-format="1" style:print-orientation="landscape" fo:margin-top="2cm")";
    // The body layout's 0.7cm bottom margin and its 1.251cm footer below are the lengths that
    // s_odtStylesXml subtracts from 21.001cm; changing either here without changing the other
    // breaks the character fit.
    out += body ? R"( fo:margin-bottom="0.7cm")" : R"( fo:margin-bottom="2cm")";
    out += R"( fo:margin-left="2cm" fo:margin-right="2cm" style:writing-mode="tb-rl")";
    out += R"( style:layout-grid-lines=")" + std::to_string(lines) + '"';
    out += R"( style:layout-grid-base-height=")" + s_cm(base) + '"';
    out += R"( style:layout-grid-ruby-height=")" + s_cm(ruby) + '"';
    out += R"( style:layout-grid-mode="both" style:layout-grid-ruby-below="false")"
           R"( style:layout-grid-print="false" style:layout-grid-display="false")"
           R"( style:footnote-max-height="0cm" loext:margin-gutter="0cm">)"
           R"(<style:columns fo:column-count="1" fo:column-gap="0cm"/>)"
           R"(<style:footnote-sep style:width="0.018cm" style:distance-before-sep="0.101cm")"
           R"( style:distance-after-sep="0.101cm" style:adjustment="left")";
    // Body and cover layouts differ only in the bottom margin, the footnote separator width and
    // the footer; grid values come from the caller.
    out += body ? R"( style:rel-width="0%")" : R"( style:rel-width="25%")";
    out += R"( style:color="#000000"/></style:page-layout-properties><style:header-style/>)";
    out += body ? R"(<style:footer-style><style:header-footer-properties fo:min-height="1.251cm")"
                  R"( fo:margin-left="2cm" fo:margin-right="2cm" fo:margin-top="1.15cm")"
                  R"( style:dynamic-spacing="true"/></style:footer-style>)"
                : R"(<style:footer-style/>)";
    out += "</style:page-layout>";
    return out;
}

std::string s_odtHeadingStyle(int level, const char* marginTop, const char* size)
{
    // Writes Heading_20_N styles, the names s_odtHeading and the page-starting styles refer to,
    // each inheriting from the shared Heading style.
    const std::string n = std::to_string(level);
    std::string out = R"(<style:style style:name="Heading_20_)" + n + R"(" style:display-name="Heading )" + n
        + R"(" style:family="paragraph" style:parent-style-name="Heading" style:next-style-name="SorvandelBody")"
          R"( style:default-outline-level=")" + n + R"(" style:class="chapter">)";
    out += R"(<style:paragraph-properties fo:margin-top=")";
    out += marginTop;
    out += R"(" fo:margin-bottom="0.212cm" style:contextual-spacing="false"/>)";
    out += R"(<style:text-properties fo:font-size=")";
    out += size;
    out += R"(" fo:font-weight="bold" style:font-size-asian=")";
    out += size;
    out += R"(" style:font-weight-asian="bold" style:font-size-complex=")";
    out += size;
    out += R"(" style:font-weight-complex="bold"/></style:style>)";
    return out;
}

std::string s_odtManifestXml()
{
    // Lists the root, content.xml and styles.xml; any part added to the package must also be added
    // here.
    return std::string(kXmlDeclaration)
        + R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0")"
          R"( manifest:version="1.2">)"
          R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
          R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)"
          R"(<manifest:file-entry manifest:full-path="styles.xml" manifest:media-type="text/xml"/>)"
          R"(</manifest:manifest>)";
}

std::span<const uint8_t> s_bytesOf(std::string_view text)
{
    // A byte view over the text with no copy; the text must outlive the zip call, which holds for
    // the constant mimetype.
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

} // namespace

std::string s_odtStylesXml(const KolvaOdtOptions& options)
{
    // Out-of-range requests are clamped, for example 100 characters becomes 80 and 0 lines becomes
    // 10, so a grid cell is never divided by zero.
    const uint32_t chars = std::min<uint32_t>(std::max<uint32_t>(options.pageCharacters, 20), 80);
    const uint32_t lines = std::min<uint32_t>(std::max<uint32_t>(options.pageLines, 10), 60);
    // Spans are the page height less the margins and, for body pages, the footer, matching the two
    // page layouts written below.
    const double bodyBase = s_odtCharacterBase(chars, 17.052 / chars, 21.001 - 2 - 0.7 - 1.251);
    const double firstBase = s_odtCharacterBase(chars, 16.968 / chars, 21.001 - 2 - 2);

    std::string out;
    out.reserve(8192);
    out += kXmlDeclaration;
    out += "<office:document-styles";
    out += kNsOffice;
    out += kNsStyle;
    out += kNsText;
    out += kNsFo;
    out += kNsSvg;
    out += kNsLoext;
    out += R"( office:version="1.2">)";

    out += "<office:font-face-decls>"
           R"(<style:font-face style:name="Century" svg:font-family="Century")"
           R"( style:font-family-generic="roman" style:font-pitch="variable"/>)"
           R"(<style:font-face style:name="Times New Roman" svg:font-family="&apos;Times New Roman&apos;")"
           R"( style:font-family-generic="system" style:font-pitch="variable"/>)"
           R"(<style:font-face style:name="ＭＳ 明朝" svg:font-family="&apos;ＭＳ 明朝&apos;")"
           R"( style:font-family-generic="system" style:font-pitch="variable"/>)"
           "</office:font-face-decls>";

    out += "<office:styles>"
           R"(<style:default-style style:family="paragraph">)"
           R"(<style:paragraph-properties style:text-autospace="ideograph-alpha" style:punctuation-wrap="hanging")"
           R"( style:line-break="strict" style:writing-mode="page"/>)"
           R"(<style:text-properties style:font-name="Century" fo:font-size="10.5pt" style:font-name-asian="ＭＳ 明朝")"
           R"( style:font-size-asian="10.5pt" style:font-name-complex="Times New Roman" style:font-size-complex="12pt"/>)"
           "</style:default-style>"
           R"(<style:style style:name="Standard" style:family="paragraph" style:class="text">)"
           R"(<style:text-properties style:font-name="ＭＳ 明朝" style:font-name-asian="ＭＳ 明朝")"
           R"( style:font-name-complex="ＭＳ 明朝"/></style:style>)"
           R"(<style:style style:name="SorvandelBody" style:family="paragraph">)"
           R"(<style:text-properties fo:color="#000000" style:font-name-asian="ＭＳ 明朝")"
           R"( style:font-name-complex="Times New Roman" style:font-size-complex="12pt"/></style:style>)"
           R"(<style:style style:name="Heading" style:family="paragraph" style:parent-style-name="Standard")"
           R"( style:next-style-name="SorvandelBody" style:class="chapter">)"
           R"(<style:paragraph-properties fo:margin-top="0.423cm" fo:margin-bottom="0.212cm")"
           R"( style:contextual-spacing="false" fo:keep-with-next="always"/>)"
           R"(<style:text-properties style:font-name="ＭＳ 明朝" fo:font-size="14pt" style:font-name-asian="ＭＳ 明朝")"
           R"( style:font-size-asian="14pt" style:font-name-complex="ＭＳ 明朝" style:font-size-complex="14pt"/>)"
           "</style:style>";
    out += s_odtHeadingStyle(1, "0.423cm", "18pt");
    out += s_odtHeadingStyle(2, "0.353cm", "16pt");
    out += s_odtHeadingStyle(3, "0.247cm", "14pt");
    // These four styles add nothing of their own; they inherit SorvandelBody and exist so that
    // s_odtBodyStartStyleName and the body-start table have distinct names to map.
    for (const char* name : {"SorvandelDialogue", "SorvandelBlank", "SorvandelSoftSceneBreak", "SorvandelHardSceneBreak"}) {
        out += R"(<style:style style:name=")";
        out += name;
        out += R"(" style:family="paragraph" style:parent-style-name="SorvandelBody"/>)";
    }
    out += R"(<style:style style:name="SorvandelFooterPageNumber" style:family="paragraph">)"
           R"(<style:paragraph-properties fo:text-align="center"/></style:style>)"
           "</office:styles>";

    out += "<office:automatic-styles>";
    // Both layouts share the clamped line count; only the character base and the ruby height
    // derived from it differ.
    out += s_odtPageLayout("SorvandelBodyPageLayout", lines, bodyBase, s_odtRubyHeight(lines, bodyBase, bodyBase * 0.783), true);
    out += s_odtPageLayout("SorvandelFirstPageLayout", lines, firstBase, s_odtRubyHeight(lines, firstBase, firstBase * 0.787), false);
    out += "</office:automatic-styles>";

    // Standard carries the body layout and a centred page-number footer; First_20_Page names
    // itself as its next page, so cover pages never switch to the numbered body on their own.
    out += "<office:master-styles>"
           R"(<style:master-page style:name="Standard" style:page-layout-name="SorvandelBodyPageLayout">)"
           R"(<style:footer><text:p text:style-name="SorvandelFooterPageNumber">)"
           R"(<text:page-number text:select-page="current">1</text:page-number></text:p></style:footer>)"
           "</style:master-page>"
           // A synopsis running past the cover continues on cover pages: unnumbered,
           // so that the body's page 1 is the first number printed.
           R"(<style:master-page style:name="First_20_Page" style:display-name="First Page")"
           R"( style:page-layout-name="SorvandelFirstPageLayout" style:next-style-name="First_20_Page"/>)"
           "</office:master-styles>"
           "</office:document-styles>";
    return out;
}

std::string s_odtContentXml(const std::vector<KolvaManuscriptOutputSource>& sources, const KolvaOdtOptions& options)
{
    KolvaOdtWriterState state;
    state.options = options;

    std::string out;
    out.reserve(65536);
    out += kXmlDeclaration;
    out += "<office:document-content";
    out += kNsOffice;
    out += kNsStyle;
    out += kNsText;
    out += kNsFo;
    out += kNsLoext;
    out += R"( office:version="1.2">)";

    out += "<office:automatic-styles>"
           R"(<style:style style:name="SorvandelRuby" style:family="ruby">)"
           R"(<style:ruby-properties style:ruby-align="distribute-space" style:ruby-position="above")"
           R"( loext:ruby-position="above"/></style:style>)"
           R"(<style:style style:name="SorvandelCoverTitle" style:family="paragraph")"
           R"( style:parent-style-name="SorvandelBody" style:master-page-name="First_20_Page">)"
           R"(<style:paragraph-properties style:page-number="1"/></style:style>)"
           R"(<style:style style:name="SorvandelCoverAuthor" style:family="paragraph" style:parent-style-name="SorvandelBody"/>)"
           R"(<style:style style:name="SorvandelCoverSynopsisLabel" style:family="paragraph")"
           R"( style:parent-style-name="SorvandelBody"/>)"
           R"(<style:style style:name="SorvandelCoverSynopsisLabelSecondPage" style:family="paragraph")"
           R"( style:parent-style-name="SorvandelBody" style:master-page-name="First_20_Page">)"
           R"(<style:paragraph-properties fo:break-before="page"/></style:style>)"
           R"(<style:style style:name="SorvandelCoverSynopsisPrompt" style:family="paragraph")"
           R"( style:parent-style-name="SorvandelBody"/>)"
           R"(<style:style style:name="SorvandelCoverBlank" style:family="paragraph" style:parent-style-name="SorvandelBody"/>)";
    // Each page-starting style inherits its normal style but breaks to a new page, switches to the
    // Standard master and restarts numbering at 1; the names must match those
    // s_odtBodyStartStyleName returns.
    const std::pair<const char*, const char*> bodyStarts[] = {
        {"SorvandelBodyStartHeading1", "Heading_20_1"},
        {"SorvandelBodyStartHeading2", "Heading_20_2"},
        {"SorvandelBodyStartHeading3", "Heading_20_3"},
        {"SorvandelBodyStartBody", "SorvandelBody"},
        {"SorvandelBodyStartDialogue", "SorvandelDialogue"},
        {"SorvandelBodyStartBlank", "SorvandelBlank"},
    };
    for (const auto& [name, parent] : bodyStarts) {
        out += R"(<style:style style:name=")";
        out += name;
        out += R"(" style:family="paragraph" style:parent-style-name=")";
        out += parent;
        out += R"(" style:master-page-name="Standard">)"
               R"(<style:paragraph-properties fo:break-before="page" style:page-number="1"/></style:style>)";
    }
    out += "</office:automatic-styles><office:body><office:text>";

    // Cover first, then each source in order; the shared state threads heading, ruby and separator
    // decisions through the sources.
    s_odtCoverPage(out, options);
    for (const KolvaManuscriptOutputSource& source : sources)
        s_odtManuscriptBody(out, source, state);

    out += "</office:text></office:body></office:document-content>";
    return out;
}

std::filesystem::path writeOdt(const std::vector<KolvaManuscriptOutputSource>& sources,
    const std::filesystem::path& outputPath, const KolvaOdtOptions& options)
{
    // Both checks run before the zip writer is constructed on the path.
    if (sources.empty())
        s_throwRuntimeError("ODT出力対象がありません。");
    if (outputPath.empty())
        s_throwRuntimeError("ODT出力先が未指定です。");

    KolvaStoreZipWriter zip(outputPath);
    constexpr std::string_view kMimetype = "application/vnd.oasis.opendocument.text";
    // The mimetype entry is written first and stored uncompressed, as the OpenDocument package
    // format requires.
    zip.addEntry("mimetype", s_bytesOf(kMimetype), s_bytesOf(kMimetype), KolvaStoreZipWriter::kMethodStored);
    // Entries follow in this order; the manifest names styles.xml and content.xml, so a renamed
    // part must change there too.
    zip.addDeflatedEntry("styles.xml", s_odtStylesXml(options));
    zip.addDeflatedEntry("content.xml", s_odtContentXml(sources, options));
    zip.addDeflatedEntry("META-INF/manifest.xml", s_odtManifestXml());
    // Called only after every entry is added; a throw from an earlier step skips it.
    zip.finish();
    return outputPath;
}
