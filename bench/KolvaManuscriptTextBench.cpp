// Speed of the character count and the manuscript parser: a realistic 1 MB body
// (count and parse within 5 ms) and a 50,000-character kanji run without ruby
// (within 50 ms; a naive scan re-examines the run from every position); the parse alone at
// 1 GB/s or more, and the UTF-8 to UTF-16 conversion beside a naive decode loop.
#include "model/text/KolvaManuscriptParser.h"
#include "model/text/KolvaManuscriptText.h"

#include "platform/KolvaUnicode.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Small deterministic generator so every run measures the same text.
class Lcg {
public:
    uint32_t next(uint32_t bound)
    {
        m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(m_state >> 33) % bound;
    }

private:
    uint64_t m_state = 0x5EED;
};

const std::u16string kHiragana = u"あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをんがぎぐげござじずぜぞだでどばびぶべぼっゃゅょ";
const std::u16string kKanji = u"日本語文章物語世界人間時間場所記憶風景心情言葉夜空海山川森街道駅窓扉部屋机椅子手紙写真花雨雪光影声音色";
const std::u16string kKatakana = u"アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモラリルレロン";
const std::u16string kPunct = u"、、。";

// Appends about `chars` characters of prose: kanji runs of one to three followed
// by kana, some katakana words, commas and full stops.
void s_appendProse(std::u16string& out, Lcg& rng, size_t chars, size_t& sinceRuby)
{
    const size_t stop = out.size() + chars;
    while (out.size() < stop) {
        // A ruby roughly every 200 characters, implicit or explicit, various brackets.
        if (sinceRuby >= 180 + rng.next(40)) {
            sinceRuby = 0;
            switch (rng.next(4)) {
            case 0: out += u"憂鬱《ゆううつ》"; break;
            case 1: out += u"｜東京タワー《とうきょうタワー》"; break;
            case 2: out += u"薔薇（ばら）"; break;
            default: out += u"｜魔法《まほう》"; break;
            }
            continue;
        }
        const size_t before = out.size();
        const uint32_t kind = rng.next(10);
        if (kind < 4) {
            for (uint32_t i = 0, n = 1 + rng.next(3); i < n; ++i)
                out += kKanji[rng.next(static_cast<uint32_t>(kKanji.size()))];
        } else if (kind < 5) {
            for (uint32_t i = 0, n = 2 + rng.next(4); i < n; ++i)
                out += kKatakana[rng.next(static_cast<uint32_t>(kKatakana.size()))];
        } else if (kind < 6) {
            out += kPunct[rng.next(static_cast<uint32_t>(kPunct.size()))];
        }
        for (uint32_t i = 0, n = 1 + rng.next(4); i < n; ++i)
            out += kHiragana[rng.next(static_cast<uint32_t>(kHiragana.size()))];
        sinceRuby += out.size() - before;
    }
}

// A manuscript of `utf8Bytes` bytes when stored: front matter, indented narration
// paragraphs, one- and multi-line dialogue, blank lines, soft and hard scene changes.
std::u16string s_makeManuscript(size_t utf8Bytes)
{
    Lcg rng;
    std::u16string text = u"---\ntitle: 第一章\nauthor: 著者\n---\n";
    size_t sinceRuby = 0;
    size_t sinceScene = 0;
    // Japanese text is about three bytes a unit in UTF-8.
    while (s_wstringToU8(text).size() < utf8Bytes) {
        for (int para = 0; para < 50; ++para) {
            const size_t before = text.size();
            const uint32_t kind = rng.next(10);
            if (kind < 5) {
                text += u"　";
                s_appendProse(text, rng, 40 + rng.next(160), sinceRuby);
                text += u"。\n";
            } else if (kind < 8) {
                text += u"「";
                s_appendProse(text, rng, 10 + rng.next(50), sinceRuby);
                text += u"」\n";
            } else if (kind < 9) {
                text += u"『";
                s_appendProse(text, rng, 20 + rng.next(40), sinceRuby);
                text += u"\n";
                s_appendProse(text, rng, 20 + rng.next(40), sinceRuby);
                text += u"』\n";
            } else {
                text += u"\n";
            }
            sinceScene += text.size() - before;
            if (sinceScene > 5000) {
                sinceScene = 0;
                text += rng.next(2) ? u"\n＊＊＊＊\n\n" : u"\n\n\n";
            }
        }
    }
    return text;
}

const std::u16string& s_manuscript1MB()
{
    static const std::u16string text = s_makeManuscript(1000000);
    return text;
}

void s_setCounters(benchmark::State& state, const std::u16string& text)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * sizeof(char16_t)));
    state.counters["utf16Units"] = static_cast<double>(text.size());
}

void BM_CountManuscript1MB(benchmark::State& state)
{
    const std::u16string& text = s_manuscript1MB();
    for (auto _ : state)
        benchmark::DoNotOptimize(s_countManuscriptChars(text));
    s_setCounters(state, text);
}
BENCHMARK(BM_CountManuscript1MB)->Unit(benchmark::kMillisecond);

void BM_ParseManuscript1MB(benchmark::State& state)
{
    const std::u16string& text = s_manuscript1MB();
    const KolvaSceneChangeSettings settings;
    for (auto _ : state) {
        KolvaManuscriptParser parser;
        benchmark::DoNotOptimize(parser.parse(text, settings));
    }
    s_setCounters(state, text);
}
BENCHMARK(BM_ParseManuscript1MB)->Unit(benchmark::kMillisecond);

// The target: count and parse together, as the metrics do on every save.
void BM_ManuscriptMetrics1MB(benchmark::State& state)
{
    const std::u16string& text = s_manuscript1MB();
    const KolvaSceneChangeSettings settings;
    KolvaManuscriptTextMetrics metrics;
    for (auto _ : state) {
        metrics = s_computeManuscriptMetrics(text, settings);
        benchmark::DoNotOptimize(metrics);
    }
    s_setCounters(state, text);
    state.counters["chars"] = static_cast<double>(metrics.totalCharCount);
    state.counters["scenes"] = static_cast<double>(metrics.sceneCount);
}
BENCHMARK(BM_ManuscriptMetrics1MB)->Unit(benchmark::kMillisecond);

// The UTF-8 to UTF-16 conversion every save and read of a body runs, against its floor, a
// naive loop that decodes one code point at a time and appends it, on the stored form of the
// same manuscript; in interleaved pairs (target: the conversion at least as fast). The manual
// time is the conversion's.
std::u16string s_naiveDecode(std::string_view utf8)
{
    std::u16string out;
    out.reserve(utf8.size());
    size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t cp = s_decodeUtf8(utf8, pos);
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

void BM_ConversionAgainstNaiveDecode1MB(benchmark::State& state)
{
    const std::string utf8 = s_wstringToU8(s_manuscript1MB());
    double naiveSeconds = 0;
    double conversionSeconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(s_naiveDecode(utf8));
        naiveSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(s_u8ToWString(utf8));
        const double conversion = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        conversionSeconds += conversion;
        state.SetIterationTime(conversion);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
    state.counters["naive_MBps"] = naiveSeconds > 0 ? static_cast<double>(state.iterations() * utf8.size()) / naiveSeconds / 1e6 : 0;
    state.counters["conversion_MBps"] =
        conversionSeconds > 0 ? static_cast<double>(state.iterations() * utf8.size()) / conversionSeconds / 1e6 : 0;
    state.counters["conversion_per_naive"] = naiveSeconds > 0 ? conversionSeconds / naiveSeconds : 0;
}
BENCHMARK(BM_ConversionAgainstNaiveDecode1MB)->UseManualTime()->Unit(benchmark::kMillisecond);

const std::u16string& s_kanjiRun50k()
{
    static const std::u16string text = [] {
        std::u16string run;
        Lcg rng;
        for (int i = 0; i < 50000; ++i)
            run += kKanji[rng.next(static_cast<uint32_t>(kKanji.size()))];
        return run;
    }();
    return text;
}

void BM_CountKanjiRun50k(benchmark::State& state)
{
    const std::u16string& text = s_kanjiRun50k();
    for (auto _ : state)
        benchmark::DoNotOptimize(s_countManuscriptChars(text));
    s_setCounters(state, text);
}
BENCHMARK(BM_CountKanjiRun50k)->Unit(benchmark::kMillisecond);

void BM_SplitKanjiRun50k(benchmark::State& state)
{
    const std::u16string& text = s_kanjiRun50k();
    for (auto _ : state)
        benchmark::DoNotOptimize(s_splitRubySegments(text));
    s_setCounters(state, text);
}
BENCHMARK(BM_SplitKanjiRun50k)->Unit(benchmark::kMillisecond);

} // namespace
