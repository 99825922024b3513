// OPML import with libxml2's streaming parser; see the header.
#include "io/import/KolvaOpmlImporter.h"

#include "core/KolvaErrors.h"
#include "core/KolvaFile.h"
#include "io/import/KolvaImportBulk.h"
#include "model/outline/IProgress.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaTime.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cerrno>
#include <exception>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMiB = 1048576;

[[noreturn]] void s_throwReadFailure()
{
    s_throwRuntimeError("OPMLファイルの読み込みに失敗しました。");
}

[[noreturn]] void s_throwBadShape()
{
    s_throwRuntimeError("OPMLファイルの形式が不正です。");
}

// The parser's input: the file.
struct FileInput {
    KolvaFile::Descriptor fd;
    int error = 0;
};

int s_readInput(void* context, char* buffer, int length)
{
    auto* input = static_cast<FileInput*>(context);
    if (input->error)
        return -1;
    size_t got = 0;
    if (const int err = KolvaFile::readFully(input->fd.get(), buffer, static_cast<size_t>(length), got)) {
        input->error = err;
        return -1;
    }
    return static_cast<int>(got);
}

int s_closeInput(void*)
{
    return 0; // the descriptor is closed by its owner
}

// The parser's diagnostics would go to stderr; a failed read is reported by its own message.
void s_ignoreXmlError(void*, xmlErrorPtr) {}

void s_initXmlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

struct ParserDeleter {
    void operator()(xmlParserCtxtPtr context) const
    {
        // A document type in the file makes the parser build a document to hold it, which
        // freeing the context leaves behind.
        if (context->myDoc)
            xmlFreeDoc(context->myDoc);
        xmlFreeParserCtxt(context);
    }
};

std::string s_text(const xmlChar* text)
{
    return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// An attribute value as the parser hands it to SAX2 handlers: without entity substitution an
// ampersand arrives as "&#38;" (no other "&" can be left in a value), so that is turned back.
std::string s_attributeValue(const xmlChar* begin, const xmlChar* end)
{
    const std::string_view raw(reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin));
    std::string value;
    value.reserve(raw.size());
    size_t at = 0;
    while (true) {
        const size_t next = raw.find("&#38;", at);
        if (next == std::string_view::npos)
            break;
        value.append(raw.substr(at, next - at));
        value.push_back('&');
        at = next + 5;
    }
    value.append(raw.substr(at));
    return value;
}

// The value of the element's first attribute with the local name, or nothing. SAX2 hands
// the attributes as (local name, prefix, URI, value, value end) quintuples.
std::optional<std::string> s_readAttribute(int count, const xmlChar** attributes, const char* name)
{
    for (int i = 0; i < count; ++i) {
        const xmlChar** attribute = attributes + 5 * i;
        if (s_text(attribute[0]) == name)
            return s_attributeValue(attribute[3], attribute[4]);
    }
    return std::nullopt;
}

uint64_t s_scaledWithMargin(uint64_t size, uint64_t factor)
{
    if (size != 0 && size > kMaxU64 / factor)
        return kMaxU64;
    const uint64_t scaled = size * factor;
    const uint64_t margin = scaled / 20 > kMiB ? scaled / 20 : kMiB;
    return scaled > kMaxU64 - margin ? kMaxU64 : scaled + margin;
}

} // namespace

struct KolvaOpmlImporter::ReadContext {
    enum Mode : uint32_t { Count = 0, Create = 1 };
    struct OpenOutline {
        uint32_t node;
        bool hasChildren;
    };

    uint32_t mode = Count;
    bool isOpml = false;
    bool bodySeen = false;
    uint64_t outlineCount = 0;
    std::string title;
    // The create pass's target.
    KolvaWorkspaceSession* session = nullptr;
    int64_t createdAt = 0;
    int64_t updatedAt = 0;
    IProgress* progress = nullptr;
    uint64_t created = 0;
    uint32_t documentNodeIndex = kNoNodeIndex;
    uint64_t bodyDepth = 0; // depth of the open body (0: none open)
    std::vector<std::string> elements;
    std::vector<OpenOutline> outlines;

    bool insideBody() const { return bodyDepth != 0 && bodyDepth <= elements.size(); }

    void onOutlineElement(int attributeCount, const xmlChar** attributes)
    {
        std::optional<std::string> text = s_readAttribute(attributeCount, attributes, "text");
        if (!text)
            s_throwRuntimeError("OPML outline の text 属性がありません。");
        std::optional<std::string> note = s_readAttribute(attributeCount, attributes, "_note");
        ++outlineCount;
        if (mode != Create)
            return;
        uint32_t parent = documentNodeIndex;
        if (!outlines.empty()) {
            outlines.back().hasChildren = true;
            parent = outlines.back().node;
        }
        const KolvaOutlineNodeData record(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false, *text);
        const uint32_t node = session->appendChild(parent, record);
        if (note) {
            const uint64_t chars = s_countManuscriptChars(s_u8ToWString(*note));
            session->saveImportedDocument(record.m_nodeId, *note, chars, createdAt, updatedAt, 0, 0);
        } else {
            session->setDocumentTimestamps(record.m_nodeId, createdAt, updatedAt);
        }
        ++created;
        if (progress)
            progress->setProgress(created);
        // The parser reports an empty element's end too, so every outline is pushed here
        // and popped by its end.
        outlines.push_back({node, false});
    }

    void onStartElement(const xmlChar* localName, int attributeCount, const xmlChar** attributes)
    {
        std::string name = s_text(localName);
        const bool inBody = insideBody();
        if (elements.empty() && name == "opml")
            isOpml = true;
        if (!bodySeen && elements.size() == 1 && elements[0] == "opml" && name == "body") {
            bodySeen = true;
            bodyDepth = 2;
        }
        if (inBody && name == "outline")
            onOutlineElement(attributeCount, attributes);
        elements.push_back(std::move(name));
    }

    void onEndElement(const xmlChar* localName)
    {
        const std::string name = s_text(localName);
        if (insideBody() && name == "outline" && mode == Create) {
            if (outlines.empty())
                s_throwRuntimeError("OPML outline の階層が不正です。");
            const OpenOutline done = outlines.back();
            outlines.pop_back();
            if (done.hasChildren)
                session->setExpanded(done.node, false);
        }
        if (elements.empty() || elements.back() != name)
            s_throwBadShape();
        if (bodyDepth == elements.size() && name == "body")
            bodyDepth = 0;
        elements.pop_back();
    }

    // Text of the element open now. The parser may hand one text node over in several
    // calls; the pieces are gathered (only where a title may come from) and taken as one
    // when the next node begins, so "the first non-empty text" means a whole text or CDATA
    // node.
    bool wantsTitleText() const
    {
        return title.empty() && elements.size() == 3 && elements[0] == "opml" && elements[1] == "head" &&
               elements[2] == "title";
    }
    void onText(const xmlChar* text, int length, bool cdata)
    {
        if (!wantsTitleText())
            return;
        if (pendingText && pendingIsCdata != cdata)
            flushText();
        if (!pendingText)
            pendingText.emplace();
        pendingIsCdata = cdata;
        pendingText->append(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
        if (cdata)
            flushText(); // a CDATA section arrives whole
    }
    void flushText()
    {
        if (!pendingText)
            return;
        // Blanks alone between elements are no text node (a pull reader reports them as
        // white space), unless they stand in a CDATA section.
        const bool blank = !pendingIsCdata && pendingText->find_first_not_of(" \t\r\n") == std::string::npos;
        if (title.empty() && !pendingText->empty() && !blank)
            title = std::move(*pendingText);
        pendingText.reset();
    }

    std::optional<std::string> pendingText;
    bool pendingIsCdata = false;
};

KolvaOpmlFileInfo KolvaOpmlImporter::readFileInfo(const fs::path& file)
{
    struct statx st {};
    if (::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME | STATX_MTIME | STATX_SIZE, &st) != 0)
        KOLVA_THROW_LAST_ERRNO();
    const auto toFileTime = [](const struct statx_timestamp& t) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(t.tv_sec);
        ts.tv_nsec = static_cast<long>(t.tv_nsec);
        return s_fileTimeFromTimespec(ts);
    };
    KolvaOpmlFileInfo info;
    info.updatedAt = toFileTime(st.stx_mtime);
    // Not every file system keeps a birth time; the modification time stands in.
    info.createdAt = (st.stx_mask & STATX_BTIME) ? toFileTime(st.stx_btime) : info.updatedAt;
    info.sizeBytes = st.stx_size;
    return info;
}

std::string KolvaOpmlImporter::fileDisplayName(const fs::path& file)
{
    std::string text = file.string();
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    const size_t slash = text.find_last_of('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    if (name.empty())
        return "OPML";
    if (s_countCodePoints(name) >= 5 && name.size() >= 5) {
        std::string tail = name.substr(name.size() - 5);
        for (char& c : tail) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        if (tail == ".opml")
            name.resize(name.size() - 5);
    }
    return name;
}

std::string KolvaOpmlImporter::documentNodeName(const std::string& title, const fs::path& file)
{
    return title.empty() ? fileDisplayName(file) : title;
}

void KolvaOpmlImporter::readDocument(const fs::path& file, ReadContext& context)
{
    s_initXmlOnce();
    FileInput input;
    if (const int err = KolvaFile::openForRead(file, input.fd))
        s_throwErrnoWin32Failure(err, __FILE__, __LINE__);
    struct stat st {};
    if (::fstat(input.fd.get(), &st) != 0)
        KOLVA_THROW_LAST_ERRNO();
    // Only a regular file is read (a pipe at the name must not hang the import).
    if (!S_ISREG(st.st_mode))
        s_throwReadFailure();
    const int flags = ::fcntl(input.fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(input.fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1)
        KOLVA_THROW_LAST_ERRNO();

    // The parser pulls the file and calls these handlers in document order. A handler's
    // failure stops the parser and is raised again once it has returned; no exception
    // crosses the C parser.
    struct State {
        ReadContext* context = nullptr;
        xmlParserCtxtPtr parser = nullptr;
        std::exception_ptr failure;
        bool doctype = false;
    } state;
    state.context = &context;
    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = [](void* user, const xmlChar* localName, const xmlChar*, const xmlChar*, int, const xmlChar**,
                            int attributeCount, int, const xmlChar** attributes) {
        auto* s = static_cast<State*>(user);
        if (s->failure)
            return;
        try {
            s->context->flushText();
            s->context->onStartElement(localName, attributeCount, attributes);
        } catch (...) {
            s->failure = std::current_exception();
            xmlStopParser(s->parser);
        }
    };
    sax.endElementNs = [](void* user, const xmlChar* localName, const xmlChar*, const xmlChar*) {
        auto* s = static_cast<State*>(user);
        if (s->failure)
            return;
        try {
            s->context->flushText();
            s->context->onEndElement(localName);
        } catch (...) {
            s->failure = std::current_exception();
            xmlStopParser(s->parser);
        }
    };
    sax.characters = [](void* user, const xmlChar* text, int length) {
        auto* s = static_cast<State*>(user);
        if (!s->failure)
            s->context->onText(text, length, false);
    };
    sax.cdataBlock = [](void* user, const xmlChar* text, int length) {
        auto* s = static_cast<State*>(user);
        if (!s->failure)
            s->context->onText(text, length, true);
    };
    // A DOCTYPE stops the parse at its name, before any declaration of its subset is read:
    // no entity is ever declared, so none can expand (the size limits are lifted below).
    sax.internalSubset = [](void* user, const xmlChar*, const xmlChar*, const xmlChar*) {
        auto* s = static_cast<State*>(user);
        s->doctype = true;
        xmlStopParser(s->parser);
    };
    sax.serror = s_ignoreXmlError;

    std::unique_ptr<xmlParserCtxt, ParserDeleter> parser(
        xmlCreateIOParserCtxt(&sax, &state, s_readInput, s_closeInput, &input, XML_CHAR_ENCODING_NONE));
    if (!parser)
        s_throwHrFailure(E_OUTOFMEMORY, "xmlCreateIOParserCtxt(&sax, &state, s_readInput, s_closeInput, &input, XML_CHAR_ENCODING_NONE)", __FILE__,
                         __LINE__);
    state.parser = parser.get();
    // No network, no DTD loading, no entity substitution; the size limits are lifted so a
    // long body of our own export (an attribute over 10 MB) reads back.
    xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    const int rc = xmlParseDocument(parser.get());
    if (state.failure)
        std::rethrow_exception(state.failure);
    if (rc != 0 || state.doctype || input.error || !parser->wellFormed)
        s_throwReadFailure();
    if (!context.isOpml || !context.bodySeen)
        s_throwBadShape();
}

KolvaOpmlImportStorageEstimate KolvaOpmlImporter::estimateImportStorage(KolvaWorkspaceSession* session,
                                                                        const fs::path& file,
                                                                        FreeSpaceOverride freeSpace)
{
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    KolvaOpmlImportStorageEstimate estimate;
    estimate.opmlFileBytes = readFileInfo(file).sizeBytes;
    if (freeSpace.known) {
        estimate.freeBytes = freeSpace.bytes;
    } else if (!session->vaultFolder().empty()) {
        struct statvfs st {};
        if (::statvfs(session->vaultFolder().c_str(), &st) != 0)
            KOLVA_THROW_LAST_ERRNO();
        estimate.freeBytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
    }
    estimate.requiredBytes = s_scaledWithMargin(estimate.opmlFileBytes, 2);
    estimate.recommendedBytes = s_scaledWithMargin(estimate.opmlFileBytes, 4);
    if (estimate.freeBytes < estimate.requiredBytes)
        estimate.level = 2;
    else if (estimate.freeBytes < estimate.recommendedBytes) // an overflowed recommendation is all ones
        estimate.level = 1;
    return estimate;
}

uint32_t KolvaOpmlImporter::importFile(KolvaWorkspaceSession* session, const fs::path& file, IProgress* progress)
{
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    const KolvaOpmlFileInfo info = readFileInfo(file);
    if (progress)
        progress->setDescription("OPMLファイルを読み込んでいます...");

    // The count pass checks the whole file and changes nothing.
    ReadContext count;
    readDocument(file, count);
    if (progress) {
        progress->setMaximum(count.outlineCount);
        progress->setDescription("文書を保存しています...");
    }

    KolvaOutlineState& outline = *session->outlineState();
    // Node indices are 32 bits and all ones means none: the import root, the document node
    // and every outline must find a slot.
    const uint64_t slots = outline.nodeCount();
    if (count.outlineCount > uint64_t{kNoNodeIndex} - 2 - slots)
        s_throwRuntimeError("OPMLのノード数が多すぎます。");

    // A failure from here on rolls the bulk back and takes the import root out of the
    // outline again.
    KolvaImportBulk bulk(*session);
    const uint32_t importRoot = bulk.appendImportRoot();
    const KolvaOutlineNodeData documentRecord(KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false,
                                              documentNodeName(count.title, file));
    const uint32_t documentNode = session->appendChild(importRoot, documentRecord);
    session->setDocumentTimestamps(documentRecord.m_nodeId, info.createdAt, info.updatedAt);

    ReadContext create;
    create.mode = ReadContext::Create;
    create.session = session;
    create.createdAt = info.createdAt;
    create.updatedAt = info.updatedAt;
    create.progress = progress;
    create.documentNodeIndex = documentNode;
    readDocument(file, create);

    session->setExpanded(documentNode, false);
    session->setExpanded(importRoot, false);
    bulk.commit();
    return importRoot;
}
