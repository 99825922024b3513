// Image memos: a generated PNG copied into the vault as media under a new AI memo, and
// the clean-up of generated files. Both obey one set of path rules, because both take a
// path from an agent: only a PNG whose real path lies inside the back-end's real
// generated-image folder is ever read or deleted.
#include "agent/mcp/KolvaAgent2McpProvider.h"

#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"
#include "model/outline/KolvaNodeKind.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool s_hasPngName(const std::string& path)
{
    if (path.size() < 4)
        return false;
    const std::string tail = path.substr(path.size() - 4);
    // ASCII case only: ".PNG" and ".Png" count, nothing locale-dependent.
    return tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'n' && (tail[3] | 0x20) == 'g';
}

// realpath(3): every link resolved; nothing when the path does not exist.
std::optional<fs::path> s_realPath(const fs::path& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return std::nullopt;
    return fs::path(resolved);
}

// Strictly inside by whole components; both paths are real (absolute, no "." or "..").
bool s_isInside(const fs::path& path, const fs::path& folder)
{
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty())
            continue; // a trailing separator of the folder
        if (p == path.end() || *p != *f)
            return false;
    }
    return p != path.end();
}

} // namespace

fs::path s_validateGeneratedImagePath(const fs::path& root, const std::string& path)
{
    const char* invalid = "生成画像pathが不正です。";
    if (path.empty())
        throw std::invalid_argument("生成画像pathが空です。");
    if (path.front() != '/')
        throw std::invalid_argument("生成画像pathは絶対pathで指定してください。");
    if (!s_hasPngName(path))
        throw std::invalid_argument("生成画像はPNGで指定してください。");
    // No root, no generated images: a back-end without one refuses every path.
    if (root.empty())
        throw std::invalid_argument(invalid);
    const std::optional<fs::path> realRoot = s_realPath(root);
    if (!realRoot)
        throw std::invalid_argument(invalid);
    const std::optional<fs::path> real = s_realPath(path);
    if (!real) {
        // Missing: said so only where the agent may look, inside the root.
        const std::optional<fs::path> parent = s_realPath(fs::path(path).parent_path());
        if (parent && (*parent == *realRoot || s_isInside(*parent, *realRoot)))
            throw std::invalid_argument("生成画像ファイルが見つかりません。");
        throw std::invalid_argument(invalid);
    }
    if (!s_isInside(*real, *realRoot))
        throw std::invalid_argument(invalid); // outside, or a link leading out
    if (!s_hasPngName(real->string()))
        throw std::invalid_argument("生成画像はPNGで指定してください。");
    return *real;
}

std::vector<uint8_t> s_readGeneratedImageFile(const fs::path& realPath)
{
    const char* missing = "生成画像ファイルが見つかりません。";
    // Through the file layer, which refuses a live database before it can be read; without
    // following a link and without blocking: a FIFO or device answers at once.
    KolvaFile::Descriptor descriptor;
    if (KolvaFile::openForRead(realPath, descriptor, KolvaFile::Links::Refuse) != 0)
        throw std::invalid_argument(missing);
    const int fd = descriptor.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::invalid_argument(missing);
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    if (const int error = KolvaFile::readFully(fd, bytes.data(), bytes.size(), got); error != 0)
        throw std::runtime_error("生成画像ファイルを読み込めませんでした。");
    bytes.resize(got);
    return bytes;
}

std::string s_makeImageMemoBody(const GUID& mediaId, const std::string& body, const std::string& prompt)
{
    std::string text = "<img src=\"" + s_guidToString(mediaId) + "\">";
    if (!body.empty())
        text += "\n\n" + body;
    if (!prompt.empty())
        text += "\n\n生成プロンプト:\n" + prompt;
    return text;
}

KolvaAgent2McpProvider::CreatedImageMemo KolvaAgent2McpProvider::putImageMemo(const ImageMemoRequest& request)
{
    KolvaOutlineState* outline = nullptr;
    const CallState call = _beginCall(outline);
    fs::path root;
    {
        std::lock_guard lock(m_stateMutex);
        root = m_generatedImageRoot;
    }
    CreatedImageMemo created;
    KolvaBulkPersistenceGuard bulk = m_session->beginBulk();
    const uint32_t parent = _judgeMemoParent(call, outline, request.parent, bulk, created.permission);
    if (parent == kNoNodeIndex)
        return created;
    std::vector<uint8_t> bytes;
    try {
        bytes = s_readGeneratedImageFile(s_validateGeneratedImagePath(root, request.generatedImagePath));
        if (bytes.size() < sizeof kPngSignature ||
            !std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin()))
            throw std::invalid_argument("生成画像ファイルはPNGで指定してください。");
    } catch (const std::exception& e) {
        created.errorCode = "invalid_arguments";
        created.errorMessage = e.what();
        bulk.commit();
        return created;
    }
    created.mediaId = s_newGuid();
    const std::string body = s_makeImageMemoBody(created.mediaId, request.body, request.prompt);
    m_session->commitTempImage(created.mediaId, "image/png", bytes);
    const KolvaOutlineNodeData record(KolvaNodeType::User, KolvaNodeKind::AgentsNote, s_newGuid(), true,
                                      request.displayName);
    const uint32_t index = m_session->appendChild(parent, record);
    m_session->saveDocument(record.m_nodeId, body, s_countManuscriptChars(s_u8ToWString(body)));
    bulk.commit(); // an exception before this rolls back the media row too
    created.node = s_nodeRefOf(outline, index);
    return created;
}

void KolvaAgent2McpProvider::deleteGeneratedImage(const std::string& path) noexcept
{
    try {
        fs::path root;
        {
            std::lock_guard lock(m_stateMutex);
            root = m_generatedImageRoot;
        }
        fs::path real;
        try {
            real = s_validateGeneratedImagePath(root, path);
        } catch (const std::invalid_argument&) {
            return; // not ours to delete
        }
        struct stat st {};
        if (::lstat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return;
        if (::unlink(real.c_str()) != 0)
            s_debugOutput("[Agent2 MCP] generated image cleanup could not delete a file.\n");
    } catch (...) {
        s_debugOutput("[Agent2 MCP] generated image cleanup raised an unexpected exception.\n");
    }
}
