// Speed of the side pane's manuscript tools. proofreadText over one 1,000,000-character
// body (target 50 ms) beside the manuscript count and parse of the same body, its floor;
// and an output run of 1,000 manuscripts of 1,000 characters from a vault (target within
// 1.2 x the EPUB builder alone on the same parsed sources).
#include "io/KolvaEpubBuilder.h"
#include "io/KolvaManuscriptOutputJob.h"
#include "model/outline/KolvaOutlineState.h"
#include "model/text/KolvaManuscriptParser.h"
#include "model/text/KolvaManuscriptText.h"
#include "model/text/KolvaProofreadingChecker.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Narration, dialogue (some left open over a line break), dashes, ellipses and blank
// lines, repeated to the length.
std::string s_body(size_t characters)
{
    static const std::u16string kParagraphs[] = {
        u"　夜の街道を歩きながら、彼は窓の明かりを数えていた。――あるいは、数えるふりをしていた。\n",
        u"「そんなことは、もう忘れたよ」\n",
        u"「けれど、あの日の約束は\nまだ終わっていない」\n",
        u"　言葉は途切れ……風の音だけが残った。\n",
        u"\n",
        u"『心の声は聞こえない』\n",
    };
    std::u16string text;
    size_t i = 0;
    while (text.size() < characters)
        text += kParagraphs[i++ % std::size(kParagraphs)];
    text.resize(characters);
    return s_wstringToU8(text);
}

void BM_ProofreadText1M(benchmark::State& state)
{
    const std::string body = s_body(1000000);
    const KolvaProofreadingOptions options;
    size_t findings = 0;
    for (auto _ : state) {
        const auto result = proofreadText(body, options);
        findings = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_ProofreadText1M)->Unit(benchmark::kMillisecond);

void BM_CountAndParse1M(benchmark::State& state)
{
    const std::string body = s_body(1000000);
    for (auto _ : state) {
        const std::u16string text = s_u8ToWString(body);
        benchmark::DoNotOptimize(s_computeManuscriptMetrics(text, KolvaSceneChangeSettings{}));
    }
}
BENCHMARK(BM_CountAndParse1M)->Unit(benchmark::kMillisecond);

// A vault with one work whose manuscripts root holds 1,000 manuscripts of 1,000 characters.
struct OutputVault {
    fs::path folder;
    std::unique_ptr<KolvaWorkspaceSession> session;
    uint32_t root = kNoNodeIndex;

    OutputVault()
    {
        std::string pattern = (fs::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        session = KolvaWorkspaceSession::open(folder, "Sorvandel");
        KolvaOutlineState& outline = *session->outlineState();
        const uint32_t worksRoot = outline.indexOf(outline.worksRootNode().m_data.m_nodeId);
        const uint32_t works = session->appendChild(worksRoot, KolvaOutlineNodeData(2, KolvaNodeKind::Works, s_newGuid(), false, "物語"));
        for (uint32_t i = works; i < outline.nodeCount() && root == kNoNodeIndex; ++i)
            if (outline.isAlive(i) && outline.getNode(i).kind() == KolvaNodeKind::ManuscriptsRoot)
                root = i;
        const std::string body = s_body(1000);
        const uint64_t count = s_countManuscriptChars(s_u8ToWString(body));
        auto bulk = session->beginBulk();
        for (int i = 0; i < 1000; ++i) {
            const uint32_t index = session->appendChild(
                root, KolvaOutlineNodeData(2, KolvaNodeKind::Manuscript, s_newGuid(), false, "第" + std::to_string(i + 1) + "話"));
            session->saveImportedDocument(outline.getNode(index).m_data.m_nodeId, body, count, 0, 0, 0, 0);
        }
        bulk.commit();
    }
    ~OutputVault()
    {
        session.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

void s_clearPublish(const OutputVault& vault)
{
    for (const auto& entry : fs::directory_iterator(vault.folder / "publish"))
        fs::remove(entry.path());
}

void BM_OutputRunEpub1000(benchmark::State& state)
{
    OutputVault vault;
    KolvaManuscriptOutputRequest request;
    request.rootNodeIndex = vault.root;
    request.targetNodeIndex = vault.root;
    request.format = "epub";
    for (auto _ : state) {
        benchmark::DoNotOptimize(KolvaManuscriptOutputJob::run(*vault.session, request));
        state.PauseTiming();
        s_clearPublish(vault);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OutputRunEpub1000)->Unit(benchmark::kMillisecond);

// The builder alone on the same texts: each body parsed and the book written, with no
// vault read and no outline copy.
void BM_EpubBuilderAlone1000(benchmark::State& state)
{
    OutputVault vault;
    std::vector<std::pair<std::u16string, std::u16string>> texts; // heading, body
    for (int i = 0; i < 1000; ++i)
        texts.emplace_back(s_u8ToWString("第" + std::to_string(i + 1) + "話"), s_u8ToWString(s_body(1000)));
    const fs::path path = vault.folder / "publish" / "book.epub";
    KolvaEpubOptions options;
    options.title = u"物語";
    for (auto _ : state) {
        std::vector<KolvaManuscriptOutputSource> sources;
        sources.reserve(texts.size());
        for (const auto& [heading, body] : texts) {
            KolvaManuscriptOutputSource source;
            source.headings = {heading};
            source.scenes = KolvaManuscriptParser().parse(body, KolvaSceneChangeSettings{});
            sources.push_back(std::move(source));
        }
        benchmark::DoNotOptimize(writeEpub(sources, path, options));
        state.PauseTiming();
        s_clearPublish(vault);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EpubBuilderAlone1000)->Unit(benchmark::kMillisecond);

// What the run adds: the outline copy and the 1,000 document reads, parsed.
void BM_CollectManuscripts1000(benchmark::State& state)
{
    OutputVault vault;
    for (auto _ : state)
        benchmark::DoNotOptimize(KolvaManuscriptOutputJob::collectManuscripts(vault.session.get(), vault.root,
                                                                              KolvaSceneChangeSettings{}, true, false));
}
BENCHMARK(BM_CollectManuscripts1000)->Unit(benchmark::kMillisecond);

} // namespace
