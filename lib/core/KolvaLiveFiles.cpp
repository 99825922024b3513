// The registry of live database files and the comparison by device and inode against it.
#include "core/KolvaLiveFiles.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

namespace fs = std::filesystem;

namespace {

// A file is identified by its device and inode. The defaulted == compares both.
struct Identity {
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
};

struct Entry {
    // Ids start at 1, so the 0 that Registration uses to mean "nothing registered" never names an
    // entry.
    uint64_t id;
    std::vector<fs::path> names;
    // What the names held when the session had opened them: kept after a rename or unlink.
    std::vector<Identity> opened;
};

// g_mutex guards g_entries and g_nextId. Every function that reads or changes them takes it first.
std::mutex g_mutex;
std::vector<Entry> g_entries;
uint64_t g_nextId = 1;

constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

// stat follows links. A name that does not exist yet, such as a side file not created, gives false
// and so matches nothing.
bool s_identityOf(const fs::path& name, Identity& out)
{
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0)
        return false;
    out = {st.st_dev, st.st_ino};
    return true;
}

// The caller must hold g_mutex. Recorded identities are checked first, then every registered name
// is stat'ed again, so side files created after registration are caught too.
bool s_isLiveLocked(const Identity& candidate)
{
    for (const Entry& entry : g_entries) {
        if (std::find(entry.opened.begin(), entry.opened.end(), candidate) != entry.opened.end())
            return true;
        for (const fs::path& name : entry.names) {
            Identity live {};
            if (s_identityOf(name, live) && live == candidate)
                return true;
        }
    }
    return false;
}

} // namespace

KolvaLiveFiles::Refused::Refused()
    : std::runtime_error("開いている保管庫のデータベースファイルは読み込めません。別のファイルを選んでください。")
{
}

KolvaLiveFiles::Registration& KolvaLiveFiles::Registration::operator=(Registration&& other) noexcept
{
    // Guarding against self-move stops the registration from erasing itself. The other
    // registration is zeroed so that its destructor removes nothing.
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
    // An id of 0 means a default-constructed or moved-from registration, with nothing to remove.
    if (m_id == 0)
        return;
    std::lock_guard lock(g_mutex);
    // Ids are unique, so this erase removes at most one entry.
    std::erase_if(g_entries, [&](const Entry& entry) { return entry.id == m_id; });
    m_id = 0;
}

void KolvaLiveFiles::Registration::recordOpenedFiles()
{
    std::lock_guard lock(g_mutex);
    for (Entry& entry : g_entries) {
        if (entry.id != m_id)
            continue;
        for (const fs::path& name : entry.names) {
            Identity identity {};
            // A -journal name is skipped before stat, so its identity is never recorded.
            if (std::string_view(name.c_str()).ends_with("-journal"))
                continue;
            // Identities already recorded are not added again, so repeated calls do not grow the
            // list.
            if (s_identityOf(name, identity) &&
                std::find(entry.opened.begin(), entry.opened.end(), identity) == entry.opened.end())
                entry.opened.push_back(identity);
        }
    }
}

KolvaLiveFiles::Registration KolvaLiveFiles::add(const std::vector<fs::path>& databases)
{
    Entry entry;
    // For a database "v.db" the names are v.db, v.db-wal, v.db-shm and v.db-journal, built before
    // the lock is taken.
    for (const fs::path& database : databases) {
        entry.names.push_back(database);
        for (const char* suffix : kSideSuffixes) {
            fs::path side = database;
            side += suffix;
            entry.names.push_back(std::move(side));
        }
    }
    std::lock_guard lock(g_mutex);
    // The id is taken under the lock, so registrations made at the same time on different threads
    // get distinct ids.
    entry.id = g_nextId++;
    const uint64_t id = entry.id;
    g_entries.push_back(std::move(entry));
    return Registration(id);
}

bool KolvaLiveFiles::isLive(const struct stat& file)
{
    std::lock_guard lock(g_mutex);
    return s_isLiveLocked({file.st_dev, file.st_ino});
}

bool KolvaLiveFiles::isLive(const fs::path& path)
{
    struct stat candidate {};
    // A path that cannot be stat'ed, because it is missing or its link is broken, counts as not
    // live.
    if (::stat(path.c_str(), &candidate) != 0)
        return false;
    return isLive(candidate);
}

void KolvaLiveFiles::refuseIfLive(const struct stat& file)
{
    if (isLive(file))
        throw Refused();
}

void KolvaLiveFiles::refuseIfLive(const fs::path& path)
{
    if (isLive(path))
        throw Refused();
}
