// Drives an operation through every write, sync and rename it makes with the file layer's
// fault hook failing that call: kind by kind, n = 1, 2, … until a run goes by without the
// fault striking. After each run the caller checks what is on disk.
#pragma once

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

} // namespace kolva_test
