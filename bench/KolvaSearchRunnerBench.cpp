// The search tab's host side over 20,000 documents holding 60 MB of Japanese text: one
// "search:request" answered with 100 rows, their outline paths and snippets, against the
// bare vault search plus 100 document fetches it builds on. Searches run on the UI thread,
// so these figures bound the freeze.
// Targets: a 3-character query's page <= 150 ms and within 1.5x of the bare search with its
// fetches; a 1-character kanji with sparse hits <= 400 ms.
#include "store/search/KolvaSearchRunner.h"

#include "model/outline/KolvaOutlineState.h"
#include "store/session/KolvaWorkspaceSession.h"
#include "support/KolvaOutlineBuilder.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kDocuments = 20000;
constexpr size_t kBytesPerDocument = 3000;
// Every this many documents holds the rare kanji of the sparse query.
constexpr uint32_t kSparseEvery = 400;

std::string s_makeBody(std::mt19937& random, bool rare)
{
    static const char* const kWords[] = {
        "吾輩", "は", "猫", "である", "名前", "まだ", "無い", "どこ", "で", "生れた", "とんと", "見当", "が", "つかぬ",
        "何", "でも", "薄暗い", "じめじめ", "した", "所", "ニャーニャー", "泣いて", "いた", "事", "だけ", "記憶",
        "している", "彼女", "の", "声", "窓", "外", "雨", "降って", "静か", "夜", "明け", "街", "歩いた", "思い出",
        "手紙", "書いた", "魔法", "使い", "王国", "騎士", "剣", "旅", "始まり", "終わり", "海", "山", "空", "星",
    };
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> shape(0, 9);
    std::string body;
    while (body.size() < kBytesPerDocument) {
        const bool dialogue = shape(random) == 0;
        body += dialogue ? "「" : "　";
        const int words = 4 + shape(random);
        for (int i = 0; i < words; ++i)
            body += kWords[word(random)];
        body += dialogue ? "」\n" : "。\n";
        if (rare && body.size() > kBytesPerDocument / 2) {
            body += "鯨";
            rare = false;
        }
    }
    return body;
}

struct Corpus {
    std::filesystem::path dir;
    std::unique_ptr<KolvaWorkspaceSession> session;
    uint32_t manuscript = 0;
    GUID works{};

    Corpus()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        session = KolvaWorkspaceSession::open(dir, "Sorvandel");
        KolvaOutlineState& outline = *session->outlineState();
        const KolvaTestWork work = s_appendTestWork(outline, outline.indexOf(outline.worksRootNode().m_data.m_nodeId));
        works = outline.getNode(work.works).m_data.m_nodeId;
        std::vector<uint32_t> nodes;
        for (uint32_t i = 0; i < kDocuments; ++i)
            nodes.push_back(s_appendTestNode(outline, work.manuscriptsRoot, KolvaNodeKind::Manuscript, "原稿" + std::to_string(i)));
        manuscript = nodes.front();
        for (uint32_t index = 0; index < outline.nodeCount(); ++index)
            outline.markDirty(index);
        std::mt19937 random(20240601);
        auto bulk = session->beginBulk();
        for (uint32_t i = 0; i < kDocuments; ++i)
            session->saveDocument(outline.getNode(nodes[i]).m_data.m_nodeId, s_makeBody(random, i % kSparseEvery == 7), 1000);
        bulk.commit();
    }
    ~Corpus()
    {
        session.reset();
        std::filesystem::remove_all(dir);
    }
};

// Made by the first benchmark and closed by the last: a session must not outlive main, where
// the objects it relies on are already gone.
std::unique_ptr<Corpus> g_corpus;

Corpus& s_corpus()
{
    if (!g_corpus)
        g_corpus = std::make_unique<Corpus>();
    return *g_corpus;
}

void s_runRequest(benchmark::State& state, const char* query)
{
    Corpus& corpus = s_corpus();
    const KolvaSearchRunner runner(*corpus.session->vault(), *corpus.session->outlineState());
    const nlohmann::json request{{"type", "search:request"}, {"searchId", "b"}, {"query", query}, {"scope", "work"}, {"limit", 100}};
    size_t rows = 0;
    for (auto _ : state) {
        const nlohmann::json answer = runner.run(request, corpus.manuscript, false);
        // The text the view posts is part of the answer's cost.
        const std::string text = answer.dump();
        rows = answer.at("results").size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}

void BM_RequestOfThreeCharacterQuery(benchmark::State& state)
{
    s_runRequest(state, "ニャー");
}
BENCHMARK(BM_RequestOfThreeCharacterQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the request builds on: the vault search and one document fetch per hit.
void BM_BareSearchWithFetches(benchmark::State& state)
{
    Corpus& corpus = s_corpus();
    KolvaVault& vault = *corpus.session->vault();
    for (auto _ : state) {
        uint64_t last = 0;
        bool complete = false;
        const std::vector<GUID> hits = vault.searchDocumentBodiesInFamily("ニャー", corpus.works, 100, 0, 0, &last,
                                                                           &complete, 0, nullptr, nullptr, {});
        for (const GUID& id : hits)
            benchmark::DoNotOptimize(vault.fetchDocument(id).body.data());
    }
}
BENCHMARK(BM_BareSearchWithFetches)->Unit(benchmark::kMillisecond)->UseRealTime();

// One kanji in every 400th document: the page scans rows until it has 100 hits or none remain.
void BM_RequestOfSparseOneKanjiQuery(benchmark::State& state)
{
    s_runRequest(state, "鯨");
    g_corpus.reset();
}
BENCHMARK(BM_RequestOfSparseOneKanjiQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
