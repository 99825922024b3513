// The large generic vault the open benchmarks start from, and the private temporary folder it
// lives in; shared by the library's and the application's benchmarks, so it includes no Qt.
#pragma once

#include "model/outline/KolvaNodeKind.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/records/KolvaDocument.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineStateTestAccess.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

inline std::filesystem::path s_makeBenchTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A vault under the generic outline: folders of folderSize generic nodes each, documents of
// about 640 characters spread evenly over the nodes; closed once more so its metrics cache is
// current.
inline void s_buildLargeGenericVault(const std::filesystem::path& folder, const std::string& appTitle, uint32_t nodes,
                                     uint32_t documents, uint32_t folderSize)
{
    {
        auto session = KolvaWorkspaceSession::open(folder, appTitle);
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t genericRoot = outline.indexOf(outline.genericRootNode().m_data.m_nodeId);
        std::vector<GUID> documentNodes;
        {
            KolvaOutlineStateTestAccess access(outline);
            auto lock = access.lockExclusive();
            uint32_t folderIndex = genericRoot;
            for (uint32_t n = 0; n < nodes; ++n) {
                KolvaOutlineState::s_reserveNodeCapacity(access.nodes());
                const uint32_t parent = n % folderSize == 0 ? genericRoot : folderIndex;
                const uint32_t index = access.appendNode(KolvaOutlineNode(KolvaOutlineNodeData(
                    KolvaNodeType::User, KolvaNodeKind::Generic, s_newGuid(), false, "ノード" + std::to_string(n))));
                access.linkChild(parent, index);
                if (n % folderSize == 0)
                    folderIndex = index;
                if (documentNodes.size() < documents && n % (nodes / documents) == 1)
                    documentNodes.push_back(access.nodes()[index].m_data.m_nodeId);
            }
        }
        for (uint32_t index = 0; index < outline.nodeCount(); ++index)
            outline.markDirty(index);
        outline.recomputeFamilyRoots(false);
        std::string body;
        for (int i = 0; i < 40; ++i)
            body += "吾輩は猫である。名前はまだ無い。";
        auto bulk = session->beginBulk();
        for (const GUID& id : documentNodes) {
            KolvaDocument document;
            document.body = body;
            document.charCount = 640;
            session->storeDocument(1, document, id, 0, 0);
        }
        bulk.commit();
    }
    KolvaWorkspaceSession::open(folder, appTitle).reset();
}

// A large generic vault (see s_buildLargeGenericVault) in a private temporary folder, removed
// with the object.
struct KolvaBenchLargeVault {
    std::filesystem::path folder = s_makeBenchTempDir();
    KolvaBenchLargeVault(uint32_t nodes, uint32_t documents, uint32_t folderSize)
    {
        s_buildLargeGenericVault(folder, "Sorvandel", nodes, documents, folderSize);
    }
    ~KolvaBenchLargeVault()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    KolvaBenchLargeVault(const KolvaBenchLargeVault&) = delete;
    KolvaBenchLargeVault& operator=(const KolvaBenchLargeVault&) = delete;
};
