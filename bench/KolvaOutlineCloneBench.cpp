// Duplicating a revision that holds 2,000 manuscripts of 5,000 characters each, through the
// session and committed (documents copied through the journal, writing metrics of every
// copy computed): target at most 5 s and 300 MB peak resident size.
#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"

#include "KolvaBenchMemory.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Two thousand manuscripts of 5,000 UTF-16 units each give 10,000,000 characters of bodies in the
// revision.
constexpr uint32_t kManuscripts = 2000;
constexpr size_t kCharacters = 5000;

// mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the folder; the
// filled-in pattern becomes the path.
std::filesystem::path s_makeTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// About 5,000 characters of narration and dialogue in scenes.
std::string s_manuscriptBody(uint32_t n)
{
    const std::u16string narration = u"　夜明け前の港は静かで、潮の匂いだけが路地の奥まで流れていた。";
    const std::u16string dialogue = u"「まだ誰も来ていないのか」";
    // The heading's one character is chosen by n modulo 9 from nine consecutive code points, so
    // headings vary with n.
    std::u16string body = u"第" + std::u16string(1, char16_t(u'一' + n % 9)) + u"話\n";
    while (body.size() < kCharacters) {
        body += narration + u"\n" + dialogue + u"\n";
        // Extra blank lines fall only where the length so far is a multiple of 7, so paragraph
        // breaks come irregularly.
        if (body.size() % 7 == 0)
            body += u"\n\n";
    }
    // The cut counts UTF-16 units, so it can end mid-sentence; every body has exactly kCharacters
    // units.
    body.resize(kCharacters);
    std::string utf8;
    // Each unit is encoded as a whole character: '\n' (0x0A) takes one byte, a unit of 0x800 and
    // up takes three, so a body is at most 15,000 bytes.
    for (char16_t unit : body) {
        if (unit < 0x80) {
            utf8 += static_cast<char>(unit);
        } else if (unit < 0x800) {
            utf8 += static_cast<char>(0xC0 | (unit >> 6));
            utf8 += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            utf8 += static_cast<char>(0xE0 | (unit >> 12));
            utf8 += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            utf8 += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return utf8;
}

struct RevisionVault {
    std::filesystem::path folder = s_makeTempDir();
    uint32_t revision = kNoNodeIndex;
    RevisionVault()
    {
        auto session = KolvaWorkspaceSession::open(folder, "Sorvandel");
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t works = session->appendChild(
            outline.indexOf(KolvaFixedNodeId::WorksRoot),
            KolvaOutlineNodeData(KolvaNodeType::User, KolvaNodeKind::Works, s_newGuid(), false, "作品"));
        // This assumes appendChild places the works' first revision three indexes after the works
        // node.
        revision = works + 3;
        const uint32_t manuscripts = outline.manuscriptsRootOf(revision);
        // The inserts and document stores are written together at commit.
        auto bulk = session->beginBulk();
        for (uint32_t n = 0; n < kManuscripts; ++n) {
            const KolvaOutlineNodeData record(KolvaNodeType::User, KolvaNodeKind::Manuscript, s_newGuid(), false,
                                              "第" + std::to_string(n + 1) + "話");
            // Position n puts the manuscripts in order.
            const uint32_t index = outline.insertChild(manuscripts, record, n);
            KolvaDocument document;
            document.body = s_manuscriptBody(n);
            document.charCount = kCharacters;
            session->storeDocument(static_cast<uint32_t>(KolvaDocumentStoreKind::Body), document,
                                   outline.getNode(index).m_data.m_nodeId, 0, 0);
            // The node's count matches the document's, so the metrics of the original and the copy
            // agree.
            outline.setNodeCharCount(index, kCharacters);
        }
        bulk.commit();
    }
    ~RevisionVault()
    {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

void BM_DuplicateRevisionOfTwoThousandManuscripts(benchmark::State& state)
{
    // The constructor's session is closed when it returns; the timed session opens the written
    // vault afresh.
    RevisionVault vault;
    auto session = KolvaWorkspaceSession::open(vault.folder, "Sorvandel");
    double peak = 0;
    for (auto _ : state) {
        // The peak read after the copy follows this reset; the larger of the two iterations'
        // readings is kept.
        s_resetPeakResident();
        const auto start = std::chrono::steady_clock::now();
        // Both iterations duplicate the original revision, so the second copies the same 2,000
        // manuscripts into an outline that already holds the first copy.
        const uint32_t copy = session->duplicateNode(vault.revision, {}, nullptr);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        peak = std::max(peak, s_statusMegabytes("VmHWM"));
        if (session->outlineState()->nodeMetrics(copy).manuscriptCount != kManuscripts)
            state.SkipWithError("the copy lacks manuscripts");
    }
    state.counters["peak_resident_MB"] = peak;
}
// Manual time counts only the duplication, not the checks or the metrics read.
BENCHMARK(BM_DuplicateRevisionOfTwoThousandManuscripts)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

} // namespace
