// The registry of live database files and the stat-only comparison against it.
#include "core/KolvaLiveFiles.h"

#include <mutex>
#include <sys/stat.h>
#include <utility>

namespace fs = std::filesystem;

namespace {

struct Entry {
    uint64_t id;
    std::vector<fs::path> names;
};

std::mutex g_mutex;
std::vector<Entry> g_entries;
uint64_t g_nextId = 1;

constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

} // namespace

KolvaLiveFiles::Refused::Refused()
    : std::runtime_error("開いている保管庫のデータベースファイルは読み込めません。別のファイルを選んでください。")
{
}

KolvaLiveFiles::Registration& KolvaLiveFiles::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        reset();
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

KolvaLiveFiles::Registration::~Registration()
{
    reset();
}

void KolvaLiveFiles::Registration::reset() noexcept
{
    if (m_id == 0)
        return;
    std::lock_guard lock(g_mutex);
    std::erase_if(g_entries, [&](const Entry& entry) { return entry.id == m_id; });
    m_id = 0;
}

KolvaLiveFiles::Registration KolvaLiveFiles::add(const std::vector<fs::path>& databases)
{
    Entry entry;
    for (const fs::path& database : databases) {
        entry.names.push_back(database);
        for (const char* suffix : kSideSuffixes) {
            fs::path side = database;
            side += suffix;
            entry.names.push_back(std::move(side));
        }
    }
    std::lock_guard lock(g_mutex);
    entry.id = g_nextId++;
    const uint64_t id = entry.id;
    g_entries.push_back(std::move(entry));
    return Registration(id);
}

bool KolvaLiveFiles::isLive(const fs::path& path)
{
    struct stat candidate {};
    if (::stat(path.c_str(), &candidate) != 0)
        return false;
    std::lock_guard lock(g_mutex);
    for (const Entry& entry : g_entries) {
        for (const fs::path& name : entry.names) {
            struct stat live {};
            if (::stat(name.c_str(), &live) == 0 && live.st_dev == candidate.st_dev && live.st_ino == candidate.st_ino)
                return true;
        }
    }
    return false;
}

void KolvaLiveFiles::refuseIfLive(const fs::path& path)
{
    if (isLive(path))
        throw Refused();
}
