// Searches and the recount over a vault of 20,000 documents holding 60 MB of Japanese text.
// Targets: first page of a 3-character query <= 100 ms; one page of a 1-character kanji query
// <= 300 ms; recount of every document <= 10 s.
#include "store/vault/KolvaVault.h"
#include "model/outline/KolvaOutlineNodeRows.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t kDocuments = 20000;
// 20,000 bodies of at least 3000 bytes each.
constexpr size_t kBytesPerDocument = 3000; // 60 MB in all

// Every document row gets this family root, so the in-family searches cover the whole corpus.
const GUID kFamily = [] {
    GUID g;
    g.Data1 = 0xfa;
    return g;
}();

// Data1 = n + 1 keeps ids distinct for every document index.
GUID s_guid(uint32_t n)
{
    GUID g;
    g.Data1 = n + 1;
    g.Data3 = 0x4000;
    g.Data4[0] = 0x80;
    return g;
}

// Sentences made of common words, with dialogue in brackets, so that trigrams repeat as they
// do in real manuscripts.
std::string s_makeBody(std::mt19937& random)
{
    // Sentences are appended until the body reaches kBytesPerDocument, so the last sentence makes
    // it run a little over.
    static const char* const kWords[] = {
        "吾輩", "は", "猫", "である", "名前", "まだ", "無い", "どこ", "で", "生れた", "とんと", "見当", "が", "つかぬ",
        "何", "でも", "薄暗い", "じめじめ", "した", "所", "ニャーニャー", "泣いて", "いた", "事", "だけ", "記憶",
        "している", "彼女", "の", "声", "窓", "外", "雨", "降って", "静か", "夜", "明け", "街", "歩いた", "思い出",
        "手紙", "書いた", "魔法", "使い", "王国", "騎士", "剣", "旅", "始まり", "終わり", "海", "山", "空", "星",
    };
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> shape(0, 9);
    std::string body;
    body.reserve(kBytesPerDocument + 64);
    while (body.size() < kBytesPerDocument) {
        // shape gives 0 to 9, so about one sentence in ten is dialogue in 「」 and ends with a
        // newline; the others open with an ideographic space and end with 。.
        const bool dialogue = shape(random) == 0;
        body += dialogue ? "「" : "　";
        // 4 to 13 words per sentence, drawn uniformly from the list.
        const int words = 4 + shape(random);
        for (int i = 0; i < words; ++i)
            body += kWords[word(random)];
        body += dialogue ? "」\n" : "。\n";
    }
    return body;
}

struct Corpus {
    std::filesystem::path dir;
    std::unique_ptr<KolvaVault> vault;

    // Builds the vault once: 20,000 node rows sharing kFamily, then one body per node, all in a
    // single transaction.
    Corpus()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        vault = KolvaVault::open(dir / "Sorvandel.db");
        std::vector<KolvaOutlineState::NodeSlot> slots(kDocuments);
        std::vector<uint32_t> indices(kDocuments);
        for (uint32_t i = 0; i < kDocuments; ++i) {
            slots[i].m_data = KolvaOutlineNodeData(2, 19, s_guid(i), false, "原稿" + std::to_string(i));
            slots[i].m_data.m_familyRootNodeId = kFamily;
            indices[i] = i;
        }
        // A fixed seed, so every run builds the same corpus and the queries find the same hits.
        std::mt19937 random(20240601);
        KolvaVault::Transaction transaction(*vault);
        KolvaOutlineNodeRows::store(*vault, slots, indices, false);
        for (uint32_t i = 0; i < kDocuments; ++i)
            vault->storeDocumentBody(s_guid(i), s_makeBody(random), 1000);
        // Rows and bodies become visible together, in one commit.
        transaction.commit();
    }
    ~Corpus()
    {
        // The database is closed before its folder is removed.
        vault.reset();
        std::filesystem::remove_all(dir);
    }
};

Corpus& s_corpus()
{
    // Built on first use by any benchmark, shared by the rest, and destroyed at program exit.
    static Corpus corpus;
    return corpus;
}

void BM_FirstPageOfThreeCharacterQuery(benchmark::State& state)
{
    KolvaVault& vault = *s_corpus().vault;
    for (auto _ : state) {
        bool complete = false;
        // ニャー occurs only inside the word ニャーニャー, so the hits are spread through the corpus; the
        // query asks for a first page of 50.
        auto hits = vault.searchDocumentBodiesInFamily("ニャー", kFamily, 50, 0, 0, nullptr, &complete, 0, nullptr,
                                                       nullptr, {});
        benchmark::DoNotOptimize(hits.data());
    }
}
BENCHMARK(BM_FirstPageOfThreeCharacterQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommonThreeCharacterQuery(benchmark::State& state)
{
    KolvaVault& vault = *s_corpus().vault;
    for (auto _ : state) {
        bool complete = false;
        // である is one of the list's words and sentences hold 4 to 13 words, so most bodies contain
        // it.
        auto hits = vault.searchDocumentBodiesInFamily("である", kFamily, 50, 0, 0, nullptr, &complete, 0, nullptr,
                                                       nullptr, {});
        benchmark::DoNotOptimize(hits.data());
    }
}
BENCHMARK(BM_CommonThreeCharacterQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

// A kanji the corpus never holds: the page scans every body.
void BM_PageOfOneKanjiQuery(benchmark::State& state)
{
    KolvaVault& vault = *s_corpus().vault;
    // Argument 1 selects 猫, which is in the word list; argument 0 selects 鯨, which is not.
    const char* query = state.range(0) ? "猫" : "鯨";
    for (auto _ : state) {
        uint64_t last = 0;
        bool complete = false;
        // A zero GUID is passed as the family to exclude.
        auto hits = vault.searchDocumentBodiesExcludingFamily(query, GUID{}, 50, 0, 0, &last, &complete, {});
        benchmark::DoNotOptimize(hits.data());
    }
    state.SetLabel(state.range(0) ? "common kanji" : "kanji found nowhere (whole scan)");
}
BENCHMARK(BM_PageOfOneKanjiQuery)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecountAllDocuments(benchmark::State& state)
{
    KolvaVault& vault = *s_corpus().vault;
    for (auto _ : state) {
        const KolvaDocumentRecountResult result = vault.recountAllDocumentCharCounts();
        benchmark::DoNotOptimize(result.updatedCount);
    }
}
// A single round, since the target is for one recount of all 20,000 documents.
BENCHMARK(BM_RecountAllDocuments)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
