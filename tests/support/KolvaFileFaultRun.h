// Drives an operation through every write, sync and rename it makes with the file layer's
// fault hook failing that call: kind by kind, n = 1, 2, … until a run goes by without the
// fault striking. After each run the caller checks what is on disk. And the file systems that
// refuse the rename without replacing (NFS, FUSE mounts), for the length of a scope.
#pragma once

#include "core/KolvaFailureCause.h"
#include "core/KolvaFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

namespace kolva_test {

struct FileFaultRun {
    KolvaFileCall call;
    uint32_t nth;
    bool struck;       // the fault hit a call of this run
    bool threw;        // the operation reported a failure
    std::string error; // its text
};

inline const char* fileCallName(KolvaFileCall call)
{
    switch (call) {
    case KolvaFileCall::Write:
        return "write";
    case KolvaFileCall::Sync:
        return "sync";
    case KolvaFileCall::Rename:
        return "rename";
    case KolvaFileCall::SyncFolder:
        return "sync folder";
    case KolvaFileCall::NoReplaceFlag:
        return "rename without replacing";
    case KolvaFileCall::Link:
        return "link";
    }
    return "?";
}

// prepare: puts the old state in place before each run. check: judges one run.
inline void forEachFileFault(const std::function<void()>& prepare, const std::function<void()>& operation,
                             const std::function<void(const FileFaultRun&)>& check)
{
    // Far more calls than any of the operations makes; a loop that reaches it is a fault.
    constexpr uint32_t kLimit = 200;
    for (const KolvaFileCall call : {KolvaFileCall::Write, KolvaFileCall::Sync, KolvaFileCall::Rename}) {
        uint32_t nth = 1;
        for (; nth < kLimit; ++nth) {
            prepare();
            FileFaultRun run{call, nth, false, false, {}};
            KolvaFile::setFaultForTesting(call, nth, EIO);
            testing::internal::CaptureStderr();
            try {
                operation();
            } catch (const std::exception& e) {
                run.threw = true;
                run.error = e.what();
            }
            testing::internal::GetCapturedStderr();
            run.struck = KolvaFile::faultStruckForTesting();
            KolvaFile::clearFaultForTesting();
            SCOPED_TRACE(std::string(fileCallName(call)) + " #" + std::to_string(nth));
            check(run);
            if (!run.struck)
                break;
        }
        EXPECT_LT(nth, kLimit) << fileCallName(call);
    }
}

// A disk that refuses the file layer's calls as a full, read-only, refusing or failing disk
// does (KolvaFile::setRefusedForTesting), and the cause the user reads for it.
struct DiskRefusal {
    const char* name;
    KolvaFileCall call;
    int error;
    const char* cause;
};

inline const DiskRefusal kDiskRefusals[] = {
    {"disk full", KolvaFileCall::Write, ENOSPC, kCauseDiskFull},
    {"quota", KolvaFileCall::Write, EDQUOT, kCauseDiskFull},
    {"read-only file system", KolvaFileCall::Rename, EROFS, kCauseReadOnly},
    {"no permission", KolvaFileCall::Rename, EACCES, kCauseNoAccess},
    {"disk I/O error", KolvaFileCall::Sync, EIO, kCauseDiskIo},
};

// A file system that refuses the kernel's rename with the no-replace flag, and maybe hard links.
struct FileSystemWithoutNoReplace {
    const char* name;
    int flagRefusal; // what the flagged rename answers
    int linkRefusal; // what a hard link answers; 0: links work
};

inline const FileSystemWithoutNoReplace kFileSystemsWithoutNoReplace[] = {
    {"NFS: rename flags refused", EINVAL, 0},
    {"FUSE without rename2", ENOSYS, 0},
    {"rename flags not supported", EOPNOTSUPP, 0},
    {"rename flags and hard links refused", EINVAL, EPERM},
    {"rename flags and hard links not supported", EOPNOTSUPP, EOPNOTSUPP},
};

// The file layer answers as that file system until the scope ends.
class RefusedFileCalls {
public:
    explicit RefusedFileCalls(const FileSystemWithoutNoReplace& fileSystem)
    {
        KolvaFile::setRefusedForTesting(KolvaFileCall::NoReplaceFlag, fileSystem.flagRefusal);
        KolvaFile::setRefusedForTesting(KolvaFileCall::Link, fileSystem.linkRefusal);
    }
    ~RefusedFileCalls() { KolvaFile::clearRefusedForTesting(); }
    RefusedFileCalls(const RefusedFileCalls&) = delete;
    RefusedFileCalls& operator=(const RefusedFileCalls&) = delete;
};

} // namespace kolva_test
