// Speed and memory of the book outputs: one 1,000,000-character manuscript, and
// 1,000 manuscripts of 1,000 characters, each parsed and written as EPUB and as
// ODT (targets: 2 s and 150 MB resident per build). Beside them, `zip -6` packs
// the same documents: the floor that zlib alone sets for the compression.
#include "io/KolvaEpubBuilder.h"
#include "io/KolvaOdtBuilder.h"
#include "model/text/KolvaManuscriptParser.h"
#include "model/text/KolvaManuscriptText.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Deterministic generator seeded per manuscript, so every run builds the same texts; next() steps
// the 64-bit state and returns its upper bits reduced modulo bound, so bound must not be zero.
class Lcg {
public:
    explicit Lcg(uint64_t seed) : m_state(seed) {}
    uint32_t next(uint32_t bound)
    {
        m_state = m_state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(m_state >> 33) % bound;
    }

private:
    uint64_t m_state;
};

const std::u16string kHiragana = u"あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをんがぎぐげござじずぜぞだでどばびぶべぼっゃゅょ";
const std::u16string kKanji = u"日本語文章物語世界人間時間場所記憶風景心情言葉夜空海山川森街道駅窓扉部屋机椅子手紙写真花雨雪光影声音色";
const std::u16string kKatakana = u"アイウエオカキクケコサシスセソタチツテトナニヌネノハヒフヘホマミムメモラリルレロン";

template <typename Container>
char16_t s_pick(Lcg& rng, const Container& from)
{
    return from[rng.next(static_cast<uint32_t>(from.size()))];
}

// Appends prose until at least `units` UTF-16 units were added; a chunk can run past that, so the
// result may be a few units longer. sinceRuby is owned by the caller and carries across calls, so
// the ruby spacing continues from one paragraph into the next.
void s_appendProse(std::u16string& out, Lcg& rng, size_t units, size_t& sinceRuby)
{
    const size_t stop = out.size() + units;
    while (out.size() < stop) {
        // The threshold is drawn anew on each check, between 180 and 219, so the gap between
        // rubies varies.
        if (sinceRuby >= 180 + rng.next(40)) { // a ruby about every 200 characters
            sinceRuby = 0;
            // The ruby's own units are not added to sinceRuby, which restarts at zero after it.
            out += rng.next(2) ? u"憂鬱《ゆううつ》" : u"｜東京タワー《とうきょうタワー》";
            continue;
        }
        const size_t before = out.size();
        const uint32_t kind = rng.next(10);
        if (kind < 4) {
            for (uint32_t i = 0, n = 1 + rng.next(3); i < n; ++i)
                out += s_pick(rng, kKanji);
        } else if (kind < 5) {
            for (uint32_t i = 0, n = 2 + rng.next(4); i < n; ++i)
                out += s_pick(rng, kKatakana);
        } else if (kind < 6) {
            out += u'、';
        }
        for (uint32_t i = 0, n = 1 + rng.next(4); i < n; ++i)
            out += s_pick(rng, kHiragana);
        // Counts only this chunk's units, e.g. two kanji and three kana add 5.
        sinceRuby += out.size() - before;
    }
}

// A manuscript of `chars` counted characters: narration paragraphs, one- and
// multi-line dialogue, blank lines, soft and hard scene changes, ruby.
std::u16string s_makeManuscript(uint64_t chars, uint64_t seed)
{
    Lcg rng(seed);
    std::u16string text;
    size_t sinceRuby = 0;
    size_t sinceScene = 0;
    // The whole text is recounted on every paragraph, which is why s_oneMillion joins many small
    // manuscripts instead of asking for one big one.
    while (s_countManuscriptChars(text) < chars) {
        // missing caps each paragraph's prose so the text stops near `chars`; brackets, line
        // breaks, the second dialogue line and scene markers still push the final count past it.
        const uint64_t missing = chars - s_countManuscriptChars(text);
        const size_t before = text.size();
        const uint32_t kind = rng.next(10);
        if (kind < 5) {
            text += u"　";
            s_appendProse(text, rng, std::min<uint64_t>(missing, 40 + rng.next(160)), sinceRuby);
            text += u"。\n";
        } else if (kind < 8) {
            text += u"「";
            s_appendProse(text, rng, std::min<uint64_t>(missing, 10 + rng.next(50)), sinceRuby);
            text += u"」\n";
        } else if (kind < 9) {
            text += u"『";
            s_appendProse(text, rng, std::min<uint64_t>(missing, 20 + rng.next(40)), sinceRuby);
            text += u"\n";
            // The second line of a multi-line dialogue is always 10 units, whatever is missing.
            s_appendProse(text, rng, 10, sinceRuby);
            text += u"』\n";
        } else {
            text += u"\n";
        }
        sinceScene += text.size() - before;
        // A scene change follows once more than 5000 units have accumulated since the last one;
        // either a marker line or extra blank lines, chosen at random.
        if (sinceScene > 5000) {
            sinceScene = 0;
            text += rng.next(2) ? u"\n＊＊＊＊\n\n" : u"\n\n\n";
        }
    }
    return text;
}

// std::to_string yields ASCII digits, so widening each char to char16_t gives the same digits.
std::u16string s_number(uint64_t n)
{
    const std::string digits = std::to_string(n);
    return std::u16string(digits.begin(), digits.end());
}

// texts and headings are parallel: headings[i] belongs to texts[i]. chars is the counted total
// over all texts.
struct BookInput {
    std::vector<std::u16string> texts;
    std::vector<std::vector<std::u16string>> headings;
    uint64_t chars = 0;
};

// Counting as it grows is quadratic in the size of one text, so the big manuscript is
// built from 1,000-character pieces.
const BookInput& s_oneMillion()
{
    // Built once, on first use, and shared by every benchmark that asks for it; the seeds 1000 to
    // 1999 keep these pieces different from the ones in s_thousandSmall.
    static const BookInput input = [] {
        BookInput in;
        std::u16string text;
        for (uint64_t i = 0; i < 1000; ++i)
            text += s_makeManuscript(1000, 1000 + i);
        in.chars = s_countManuscriptChars(text);
        in.texts.push_back(std::move(text));
        in.headings.push_back({u"第一部", u"長い原稿"});
        return in;
    }();
    return input;
}

const BookInput& s_thousandSmall()
{
    static const BookInput input = [] {
        BookInput in;
        for (uint64_t i = 0; i < 1000; ++i) {
            in.texts.push_back(s_makeManuscript(1000, i));
            in.chars += s_countManuscriptChars(in.texts.back());
            // Ten folders of a hundred manuscripts each.
            std::u16string folder = u"第";
            // i / 100 + 1 numbers the folders 1 to 10; e.g. i = 250 gives folder 3 and, below,
            // name 251.
            folder += s_number(i / 100 + 1);
            folder += u"部";
            std::u16string name = u"原稿";
            name += s_number(i + 1);
            in.headings.push_back({std::move(folder), std::move(name)});
        }
        return in;
    }();
    return input;
}

// What the output job does per run: parse every manuscript, then build the book.
fs::path s_build(const BookInput& input, const fs::path& path, bool epub)
{
    KolvaSceneChangeSettings settings;
    std::vector<KolvaManuscriptOutputSource> sources(input.texts.size());
    for (size_t i = 0; i < input.texts.size(); ++i) {
        sources[i].headings = input.headings[i];
        // Parsing is inside s_build, so every timed iteration includes it, not only the writing.
        sources[i].scenes = KolvaManuscriptParser().parse(input.texts[i], settings);
    }
    if (epub) {
        KolvaEpubOptions options;
        options.title = u"ベンチマーク";
        options.verticalWriting = true;
        options.rubyPolicy = 1;
        // Returns whatever path the writer reports; the timed loop passes it to DoNotOptimize.
        return writeEpub(sources, path, options);
    }
    KolvaOdtOptions options;
    options.title = u"ベンチマーク";
    options.rubyPolicy = 1;
    return writeOdt(sources, path, options);
}

// One folder for the books of the run, removed at exit.
class BenchFolder {
public:
    BenchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "sorvandel-bookbench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_path = pattern;
        // Only the creating process removes the folder, so a forked child that ran static
        // destructors would not delete it under the parent.
        m_owner = ::getpid();
    }
    ~BenchFolder()
    {
        std::error_code ec;
        if (::getpid() == m_owner)
            fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
    pid_t m_owner = 0;
};

const fs::path& s_benchFolder()
{
    // Function-local static: created on the first call, removed when the process exits normally.
    static const BenchFolder folder;
    return folder.path();
}

// Resident size now, from /proc/self/statm.
double s_currentRssMB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    // The second field of statm is the resident page count; if the read fails it stays 0.
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Peak resident size of this process so far (VmHWM), in MB.
double s_peakRssMB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

// Peak resident size of one build, measured in a forked child that builds the book
// once. The child starts with the parent's resident pages (baseRssMB: mostly the
// benchmark's generated manuscripts), which count in its peak too.
void s_measurePeakRss(benchmark::State& state, const BookInput& input, bool epub)
{
    const double base = s_currentRssMB();
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    const pid_t pid = ::fork();
    // The child builds once, sends its own peak through the pipe and ends; the parent only waits,
    // so the parent's peak is not disturbed by the build.
    if (pid == 0) {
        ::close(pipeFds[0]);
        double peak = -1;
        try {
            s_build(input, s_benchFolder() / (epub ? "rss.epub" : "rss.odt"), epub);
            peak = s_peakRssMB();
        } catch (...) {
        }
        [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], &peak, sizeof peak);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    double peak = -1;
    // A short read, including one from a child that died before writing, also counts as failure.
    if (::read(pipeFds[0], &peak, sizeof peak) != static_cast<ssize_t>(sizeof peak))
        peak = -1;
    ::close(pipeFds[0]);
    int status = 0;
    // Retries on EINTR so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (peak < 0)
        state.SkipWithError("the build failed in the child process");
    state.counters["peakRssMB"] = peak;
    state.counters["baseRssMB"] = base;
}

void s_runBuild(benchmark::State& state, const BookInput& input, bool epub)
{
    const fs::path path = s_benchFolder() / (epub ? "book.epub" : "book.odt");
    // Every iteration overwrites the same file, so fileKB below reflects the last build.
    for (auto _ : state)
        benchmark::DoNotOptimize(s_build(input, path, epub));
    state.counters["chars"] = static_cast<double>(input.chars);
    state.counters["fileKB"] = static_cast<double>(fs::file_size(path)) / 1024.0;
    // The peak is measured after the timing loop, so the fork and extra build do not count in the
    // time.
    s_measurePeakRss(state, input, epub);
}

void BM_EpubOneMillionChars(benchmark::State& state)
{
    s_runBuild(state, s_oneMillion(), true);
}
// Real time, not CPU time, so file writes and any waiting count toward the result.
BENCHMARK(BM_EpubOneMillionChars)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OdtOneMillionChars(benchmark::State& state)
{
    s_runBuild(state, s_oneMillion(), false);
}
BENCHMARK(BM_OdtOneMillionChars)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EpubThousandManuscripts(benchmark::State& state)
{
    s_runBuild(state, s_thousandSmall(), true);
}
BENCHMARK(BM_EpubThousandManuscripts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OdtThousandManuscripts(benchmark::State& state)
{
    s_runBuild(state, s_thousandSmall(), false);
}
BENCHMARK(BM_OdtThousandManuscripts)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the zlib floor: zip -6 over the documents of the same books ----

// Reads the members of an archive this program wrote (no extra fields, sizes in
// the local headers) into a folder.
void s_extractBook(const fs::path& book, const fs::path& folder)
{
    std::ifstream in(book, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto le16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
    const auto le32 = [&](size_t at) { return uint32_t(le16(at)) | uint32_t(le16(at + 2)) << 16; };
    fs::remove_all(folder);
    // Walks local file headers from offset 0 and stops at the first position without their
    // signature. Offsets: 8 method, 18 packed size, 22 unpacked size, 26 name length, 30 end of
    // the fixed header; an extra field is taken to be empty.
    for (size_t at = 0; le32(at) == 0x04034B50u;) {
        const uint16_t method = le16(at + 8);
        const uint32_t packed = le32(at + 18);
        const uint32_t size = le32(at + 22);
        const std::string name = bytes.substr(at + 30, le16(at + 26));
        const size_t data = at + 30 + name.size();
        std::string out(size, '\0');
        // Method 8 is deflate, inflated raw (windowBits -15, no zlib header) straight into a
        // buffer of the recorded size; any other method is copied as stored.
        if (method == 8) {
            z_stream s{};
            inflateInit2(&s, -15);
            s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + data));
            s.avail_in = packed;
            s.next_out = reinterpret_cast<Bytef*>(out.data());
            s.avail_out = size;
            inflate(&s, Z_FINISH);
            inflateEnd(&s);
        } else {
            out = bytes.substr(data, size);
        }
        fs::create_directories((folder / name).parent_path());
        std::ofstream(folder / name, std::ios::binary) << out;
        // The next header starts right after this member's data, which needs the packed size in
        // the local header.
        at = data + packed;
    }
}

// Runs argv[0], looked up on PATH, in cwd with stdout sent to /dev/null; returns its exit code, or
// -1 when it could not be spawned or ended by a signal.
int s_run(const std::vector<std::string>& argv, const fs::path& cwd)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void s_runZipFloor(benchmark::State& state, const BookInput& input, bool epub)
{
    const fs::path book = s_benchFolder() / (epub ? "floor.epub" : "floor.odt");
    const fs::path folder = s_benchFolder() / (epub ? "floor-epub" : "floor-odt");
    // Building and extracting happen once, before the loop, so only zip is timed.
    s_build(input, book, epub);
    s_extractBook(book, folder);
    const fs::path archive = s_benchFolder() / "floor.zip";
    for (auto _ : state) {
        // Removes the previous archive so zip creates a new one rather than updating it.
        fs::remove(archive);
        // Archives "." from inside the extracted folder, so member names match the book's; -X
        // leaves out extra file attributes.
        if (s_run({"zip", "-6", "-q", "-X", "-r", archive.string(), "."}, folder) != 0) {
            state.SkipWithError("zip -6 is not available or failed");
            return;
        }
    }
    state.counters["fileKB"] = static_cast<double>(fs::file_size(archive)) / 1024.0;
}

void BM_Zip6EpubOneMillionChars(benchmark::State& state)
{
    s_runZipFloor(state, s_oneMillion(), true);
}
// Real time is needed here, since the work is done by the zip child, not by this process.
BENCHMARK(BM_Zip6EpubOneMillionChars)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Zip6OdtOneMillionChars(benchmark::State& state)
{
    s_runZipFloor(state, s_oneMillion(), false);
}
BENCHMARK(BM_Zip6OdtOneMillionChars)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Zip6EpubThousandManuscripts(benchmark::State& state)
{
    s_runZipFloor(state, s_thousandSmall(), true);
}
BENCHMARK(BM_Zip6EpubThousandManuscripts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Zip6OdtThousandManuscripts(benchmark::State& state)
{
    s_runZipFloor(state, s_thousandSmall(), false);
}
BENCHMARK(BM_Zip6OdtThousandManuscripts)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
