// The atomic replace of the file layer, for writers that stream: a temporary file beside the
// target (".<name>.<random>.tmp", created exclusively, never through a symlink) takes the
// bytes; commit() flushes it strictly, closes it, renames it over the target and flushes the
// folder under the caller's policy. Until the rename, the target is untouched; a failed or
// abandoned replace removes its temporary file, so no partial file is ever left behind.
//
// Threads: an instance belongs to the thread that made it.
#pragma once

#include "core/KolvaFile.h"

#include <filesystem>

class KolvaAtomicFile {
public:
    // What failed, so that callers can report their own diagnostic for each step.
    enum class Step { None, Create, Write, Commit };

    // folderPolicy: whether a folder that cannot be flushed after the rename fails commit().
    KolvaAtomicFile(std::filesystem::path target, KolvaSyncPolicy folderPolicy);
    KolvaAtomicFile(const KolvaAtomicFile&) = delete;
    KolvaAtomicFile& operator=(const KolvaAtomicFile&) = delete;
    ~KolvaAtomicFile();

    // Creates the temporary file with these permission bits. 0 or the errno value.
    int open(mode_t mode);
    // Appends bytes; a failure discards the temporary file. 0 or the errno value.
    int write(const void* data, size_t size);
    // Flush, close, rename, folder flush. Before the rename a failure discards the
    // temporary file and the target stays as it was. 0 or the errno value.
    int commit();
    // Closes and removes the temporary file, if any. The target is untouched.
    void discard() noexcept;

    bool isOpen() const { return m_file.valid(); }
    int descriptor() const { return m_file.get(); }
    // The step of the last failure (None after success).
    Step failedStep() const { return m_failedStep; }

private:
    int _fail(Step step, int error);

    std::filesystem::path m_target;
    std::filesystem::path m_temporary;
    KolvaSyncPolicy m_folderPolicy;
    KolvaFile::Descriptor m_file;
    Step m_failedStep = Step::None;
};
