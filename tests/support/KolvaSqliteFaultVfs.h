// A SQLite VFS for tests that fails the disk where SQLite meets it: a shim over the default VFS
// that passes every call through, except that the n-th read, write, sync or truncate of a
// watched file (counted from arming) fails once, or fails from then on. Files are watched by a
// part of their path ("Sorvandel.db" takes the vault with its -wal, "dirty.db" the journal with
// its -journal). Memory-mapped reads are declined, so every read passes through the count.
//
// Threads: one object at a time, registered as the default VFS for its lifetime: only
// connections opened after it was made use it, and all of them must be closed before it goes.
// The counters are atomic, so a connection used from another thread counts as well.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cassert>
#include <cstring>
#include <mutex>
#include <string>

namespace kolva_test {

enum class SqliteFaultCall { Read, Write, Sync, Truncate };
enum class SqliteFaultMode { Once, FromThenOn };

inline const char* sqliteFaultCallName(SqliteFaultCall call)
{
    switch (call) {
    case SqliteFaultCall::Read:
        return "read";
    case SqliteFaultCall::Write:
        return "write";
    case SqliteFaultCall::Sync:
        return "sync";
    case SqliteFaultCall::Truncate:
        return "truncate";
    }
    return "?";
}

class SqliteFaultVfs {
public:
    SqliteFaultVfs()
    {
        assert(s_current == nullptr && "one fault VFS at a time");
        m_real = sqlite3_vfs_find(nullptr);
        std::memset(&m_vfs, 0, sizeof m_vfs);
        m_vfs.iVersion = 2;
        m_vfs.szOsFile = static_cast<int>(sizeof(File)) + m_real->szOsFile;
        m_vfs.mxPathname = m_real->mxPathname;
        m_vfs.zName = "kolva-fault";
        m_vfs.pAppData = this;
        m_vfs.xOpen = &SqliteFaultVfs::xOpen;
        m_vfs.xDelete = [](sqlite3_vfs*, const char* name, int syncDir) {
            return real()->xDelete(real(), name, syncDir);
        };
        m_vfs.xAccess = [](sqlite3_vfs*, const char* name, int flags, int* out) {
            return real()->xAccess(real(), name, flags, out);
        };
        m_vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
            return real()->xFullPathname(real(), name, size, out);
        };
        m_vfs.xDlOpen = [](sqlite3_vfs*, const char* name) { return real()->xDlOpen(real(), name); };
        m_vfs.xDlError = [](sqlite3_vfs*, int size, char* out) { real()->xDlError(real(), size, out); };
        m_vfs.xDlSym = [](sqlite3_vfs*, void* handle, const char* symbol) { return real()->xDlSym(real(), handle, symbol); };
        m_vfs.xDlClose = [](sqlite3_vfs*, void* handle) { real()->xDlClose(real(), handle); };
        m_vfs.xRandomness = [](sqlite3_vfs*, int size, char* out) { return real()->xRandomness(real(), size, out); };
        m_vfs.xSleep = [](sqlite3_vfs*, int micros) { return real()->xSleep(real(), micros); };
        m_vfs.xCurrentTime = [](sqlite3_vfs*, double* out) { return real()->xCurrentTime(real(), out); };
        m_vfs.xGetLastError = [](sqlite3_vfs*, int size, char* out) { return real()->xGetLastError(real(), size, out); };
        m_vfs.xCurrentTimeInt64 = [](sqlite3_vfs*, sqlite3_int64* out) {
            return real()->xCurrentTimeInt64(real(), out);
        };
        s_current = this;
        sqlite3_vfs_register(&m_vfs, 1);
    }
    SqliteFaultVfs(const SqliteFaultVfs&) = delete;
    SqliteFaultVfs& operator=(const SqliteFaultVfs&) = delete;
    ~SqliteFaultVfs()
    {
        sqlite3_vfs_unregister(&m_vfs);
        // The real VFS is the default again, as it was.
        sqlite3_vfs_register(m_real, 1);
        s_current = nullptr;
    }

    // From now on, the nth call of the kind on a file whose path holds `pathPart` fails (once,
    // or from then on). Counting starts afresh. The call fails with its own I/O error, or with
    // failsWith when given (SQLITE_FULL: what SQLite's own VFS answers a write the kernel
    // refused with ENOSPC).
    void arm(const std::string& pathPart, SqliteFaultCall call, uint32_t nth, SqliteFaultMode mode,
             int failsWith = SQLITE_OK)
    {
        std::lock_guard lock(m_mutex);
        m_failsWith = failsWith;
        m_pathPart = pathPart;
        m_call = call;
        m_nth = nth;
        m_mode = mode;
        m_count = 0;
        m_struck = false;
        m_armed = true;
    }
    // Every call passes again; what struck stays readable.
    void disarm()
    {
        std::lock_guard lock(m_mutex);
        m_armed = false;
    }
    bool struck() const
    {
        std::lock_guard lock(m_mutex);
        return m_struck;
    }
    // Calls of the armed kind on watched files since arming.
    uint32_t calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_count;
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
        bool watched;
        std::string* path;
    };

    static sqlite3_vfs* real() { return s_current->m_real; }
    static File* self(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

    // Whether this call of the kind on the file must fail.
    bool _fails(File* file, SqliteFaultCall call)
    {
        std::lock_guard lock(m_mutex);
        if (!m_armed || call != m_call || file->path->find(m_pathPart) == std::string::npos)
            return false;
        ++m_count;
        const bool fails = m_mode == SqliteFaultMode::Once ? m_count == m_nth : m_count >= m_nth;
        if (fails)
            m_struck = true;
        return fails;
    }

    static int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* out, int flags, int* outFlags)
    {
        File* file = self(out);
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        file->path = new std::string(name ? name : "");
        const int rc = real()->xOpen(real(), name, file->real, flags, outFlags);
        if (file->real->pMethods == nullptr) {
            delete file->path;
            file->path = nullptr;
            out->pMethods = nullptr;
            return rc;
        }
        out->pMethods = &s_methods;
        return rc;
    }

    static int xClose(sqlite3_file* f)
    {
        File* file = self(f);
        const int rc = file->real->pMethods->xClose(file->real);
        delete file->path;
        file->path = nullptr;
        return rc;
    }
    static int xRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset)
    {
        if (s_current->_fails(self(f), SqliteFaultCall::Read))
            return s_current->_failure(SQLITE_IOERR_READ);
        return self(f)->real->pMethods->xRead(self(f)->real, buffer, amount, offset);
    }
    static int xWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset)
    {
        if (s_current->_fails(self(f), SqliteFaultCall::Write))
            return s_current->_failure(SQLITE_IOERR_WRITE);
        return self(f)->real->pMethods->xWrite(self(f)->real, buffer, amount, offset);
    }
    static int xTruncate(sqlite3_file* f, sqlite3_int64 size)
    {
        if (s_current->_fails(self(f), SqliteFaultCall::Truncate))
            return s_current->_failure(SQLITE_IOERR_TRUNCATE);
        return self(f)->real->pMethods->xTruncate(self(f)->real, size);
    }
    static int xSync(sqlite3_file* f, int flags)
    {
        if (s_current->_fails(self(f), SqliteFaultCall::Sync))
            return s_current->_failure(SQLITE_IOERR_FSYNC);
        return self(f)->real->pMethods->xSync(self(f)->real, flags);
    }
    static int xFileSize(sqlite3_file* f, sqlite3_int64* size)
    {
        return self(f)->real->pMethods->xFileSize(self(f)->real, size);
    }
    static int xLock(sqlite3_file* f, int level) { return self(f)->real->pMethods->xLock(self(f)->real, level); }
    static int xUnlock(sqlite3_file* f, int level) { return self(f)->real->pMethods->xUnlock(self(f)->real, level); }
    static int xCheckReservedLock(sqlite3_file* f, int* out)
    {
        return self(f)->real->pMethods->xCheckReservedLock(self(f)->real, out);
    }
    static int xFileControl(sqlite3_file* f, int op, void* arg)
    {
        return self(f)->real->pMethods->xFileControl(self(f)->real, op, arg);
    }
    static int xSectorSize(sqlite3_file* f) { return self(f)->real->pMethods->xSectorSize(self(f)->real); }
    static int xDeviceCharacteristics(sqlite3_file* f)
    {
        return self(f)->real->pMethods->xDeviceCharacteristics(self(f)->real);
    }
    static int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
    {
        return self(f)->real->pMethods->xShmMap(self(f)->real, region, size, extend, out);
    }
    static int xShmLock(sqlite3_file* f, int offset, int n, int flags)
    {
        return self(f)->real->pMethods->xShmLock(self(f)->real, offset, n, flags);
    }
    static void xShmBarrier(sqlite3_file* f) { self(f)->real->pMethods->xShmBarrier(self(f)->real); }
    static int xShmUnmap(sqlite3_file* f, int deleteFlag)
    {
        return self(f)->real->pMethods->xShmUnmap(self(f)->real, deleteFlag);
    }
    // Declines every memory map, so that reads pass through xRead.
    static int xFetch(sqlite3_file*, sqlite3_int64, int, void** out)
    {
        *out = nullptr;
        return SQLITE_OK;
    }
    static int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

    int _failure(int ownError)
    {
        std::lock_guard lock(m_mutex);
        return m_failsWith != SQLITE_OK ? m_failsWith : ownError;
    }

    static inline SqliteFaultVfs* s_current = nullptr;
    static inline const sqlite3_io_methods s_methods = {
        3,        &xClose,         &xRead,   &xWrite,     &xTruncate,    &xSync,
        &xFileSize, &xLock,        &xUnlock, &xCheckReservedLock, &xFileControl, &xSectorSize,
        &xDeviceCharacteristics, &xShmMap, &xShmLock, &xShmBarrier, &xShmUnmap, &xFetch,
        &xUnfetch,
    };

    sqlite3_vfs m_vfs{};
    sqlite3_vfs* m_real = nullptr;
    mutable std::mutex m_mutex;
    bool m_armed = false;
    int m_failsWith = SQLITE_OK;
    std::string m_pathPart;
    SqliteFaultCall m_call = SqliteFaultCall::Write;
    uint32_t m_nth = 0;
    SqliteFaultMode m_mode = SqliteFaultMode::Once;
    uint32_t m_count = 0;
    bool m_struck = false;
};

} // namespace kolva_test
