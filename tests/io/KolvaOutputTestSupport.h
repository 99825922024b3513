// Helpers of the output tests: child processes run with an argument vector, a small
// ZIP reader used as a second oracle beside unzip, zipinfo and Python's zipfile, and
// manuscripts parsed as the output job collects them.
#pragma once

#include "io/KolvaManuscriptOutputSource.h"
#include "model/text/KolvaManuscriptParser.h"
#include "support/KolvaTestTempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kolva_test {

// Names of the entries of a folder, sorted (to see that nothing was left behind).
inline std::vector<std::string> listFolder(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

struct ProcessResult {
    int exitCode = -1; // -1 when the program could not be started, was killed or passed its deadline
    std::string output; // stdout and stderr together
    double seconds = 0; // how long it ran
};

// How long one outside program (LibreOffice, epubcheck's Java, the PDF readers) may run. It stays
// well below the time ctest gives the tests that start them (tests/office-tests.cmake), so a
// program that stalls is ended by the test itself, which then says what it printed and how long it
// ran, rather than by ctest, which would print nothing of it.
constexpr std::chrono::seconds kProgramDeadline{300};

inline bool hasProgram(const std::string& name)
{
    const char* pathEnv = std::getenv("PATH");
    std::stringstream dirs(pathEnv ? pathEnv : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// Runs argv[0] (looked up on PATH) with no shell between, in a process group of its own; output
// goes through a file in `workDir` so a chatty child never blocks on a full pipe. A program still
// running at `deadline` is killed with its whole group (LibreOffice's launcher leaves its office
// process running under it) and fails the test with its output and how long it ran.
inline ProcessResult runProcess(const std::vector<std::string>& argv, const std::filesystem::path& workDir,
    const std::filesystem::path& cwd = {}, std::chrono::milliseconds deadline = kProgramDeadline)
{
    ProcessResult result;
    static std::atomic<int> counter{0};
    const std::filesystem::path outFile = workDir / ("process-" + std::to_string(::getpid()) + "-"
        + std::to_string(counter++) + ".log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.output = "cannot start " + argv[0];
        return result;
    }
    int status = 0;
    bool killed = false;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (!killed && std::chrono::steady_clock::now() - started >= deadline) {
            ::kill(-pid, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.exitCode = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.output = s_readTextFile(outFile);
    std::error_code ec;
    std::filesystem::remove(outFile, ec);
    if (killed) {
        std::string command;
        for (const auto& a : argv)
            command += (command.empty() ? "" : " ") + a;
        ADD_FAILURE() << command << "\nran past its deadline of "
                      << std::chrono::duration<double>(deadline).count()
                      << " s and was killed with its process group after " << result.seconds << " s; its output:\n"
                      << result.output;
    }
    return result;
}

constexpr const char* kEpubcheckJar = "/usr/share/java/epubcheck.jar";

inline bool haveEpubcheck()
{
    return hasProgram("java") && std::filesystem::exists(kEpubcheckJar);
}

// epubcheck's command line. A check is a short run of a large program, so the JIT's first tier
// alone does it on about a third of the processor time the full compiler spends, and the serial
// collector keeps its memory small beside the other tests.
inline std::vector<std::string> epubcheckCommand(const std::filesystem::path& book)
{
    return {"java", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-jar", kEpubcheckJar, book.string()};
}

inline uint16_t le16(const std::string& b, size_t at)
{
    return static_cast<uint16_t>(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}

inline uint32_t le32(const std::string& b, size_t at)
{
    return uint32_t(le16(b, at)) | uint32_t(le16(b, at + 2)) << 16;
}

struct ZipEntry {
    std::string name;
    uint16_t method = 0;
    uint16_t flags = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t localHeaderOffset = 0;
    std::string data; // uncompressed
};

inline std::string inflateRaw(const std::string& in, size_t expected)
{
    std::string out(expected, '\0');
    z_stream s{};
    inflateInit2(&s, -15);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&s, Z_FINISH);
    inflateEnd(&s);
    if (rc != Z_STREAM_END || s.total_out != expected)
        throw std::runtime_error("inflate failed");
    return out;
}

// Reads the archive through its end record and central directory, checking each
// local header against its directory entry.
inline std::vector<ZipEntry> readZip(const std::string& bytes)
{
    if (bytes.size() < 22 || le32(bytes, bytes.size() - 22) != 0x06054B50u)
        throw std::runtime_error("no end record at the end");
    const size_t endAt = bytes.size() - 22;
    const uint16_t count = le16(bytes, endAt + 10);
    if (le16(bytes, endAt + 8) != count)
        throw std::runtime_error("entry counts differ");
    size_t at = le32(bytes, endAt + 16);
    if (at + le32(bytes, endAt + 12) != endAt)
        throw std::runtime_error("directory does not end at the end record");
    std::vector<ZipEntry> entries;
    for (uint16_t i = 0; i < count; ++i) {
        if (le32(bytes, at) != 0x02014B50u)
            throw std::runtime_error("bad directory signature");
        ZipEntry e;
        e.flags = le16(bytes, at + 8);
        e.method = le16(bytes, at + 10);
        e.crc32 = le32(bytes, at + 16);
        e.compressedSize = le32(bytes, at + 20);
        e.uncompressedSize = le32(bytes, at + 24);
        const uint16_t nameLength = le16(bytes, at + 28);
        e.localHeaderOffset = le32(bytes, at + 42);
        e.name = bytes.substr(at + 46, nameLength);
        at += 46 + nameLength + le16(bytes, at + 30) + le16(bytes, at + 32);
        const size_t local = e.localHeaderOffset;
        if (le32(bytes, local) != 0x04034B50u || le32(bytes, local + 14) != e.crc32
            || le32(bytes, local + 18) != e.compressedSize || le32(bytes, local + 22) != e.uncompressedSize
            || bytes.compare(local + 30, nameLength, e.name) != 0)
            throw std::runtime_error("local header differs from the directory: " + e.name);
        const std::string payload = bytes.substr(local + 30 + nameLength + le16(bytes, local + 28), e.compressedSize);
        e.data = e.method == 8 ? inflateRaw(payload, e.uncompressedSize) : payload;
        entries.push_back(std::move(e));
    }
    return entries;
}

inline std::map<std::string, std::string> zipContents(const std::filesystem::path& path)
{
    std::map<std::string, std::string> out;
    for (auto& e : readZip(s_readTextFile(path)))
        out[e.name] = std::move(e.data);
    return out;
}

// Number of non-overlapping occurrences of `needle` in `hay`.
inline size_t countOf(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
        ++n;
    return n;
}

// One manuscript as the output job collects it: the body parsed with `settings`.
inline KolvaManuscriptOutputSource makeSource(std::vector<std::u16string> headings, std::u16string_view body,
    bool grouped = false, const KolvaSceneChangeSettings& settings = {})
{
    KolvaManuscriptOutputSource source;
    source.headings = std::move(headings);
    source.grouped = grouped;
    source.scenes = KolvaManuscriptParser().parse(body, settings);
    return source;
}

template <typename F>
std::string messageOf(F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace kolva_test
