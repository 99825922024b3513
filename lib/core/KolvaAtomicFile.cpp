// Atomic replace through a temporary file beside the target; see the header.
#include "core/KolvaAtomicFile.h"

#include "platform/KolvaGuid.h"

#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Attempts at a free temporary name before the collision is reported.
constexpr int kCreateAttempts = 8;

fs::path s_temporaryNameBeside(const fs::path& path)
{
    uint8_t random[8];
    s_randomBytes(random, sizeof random);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string suffix;
    for (uint8_t b : random) {
        suffix.push_back(kHex[b >> 4]);
        suffix.push_back(kHex[b & 0xF]);
    }
    // Keep the temporary name within the 255-byte limit of a name.
    std::string name = path.filename().string().substr(0, 200);
    return path.parent_path() / ("." + name + "." + suffix + ".tmp");
}

} // namespace

KolvaAtomicFile::KolvaAtomicFile(fs::path target, KolvaSyncPolicy folderPolicy)
    : m_target(std::move(target)), m_folderPolicy(folderPolicy)
{
}

KolvaAtomicFile::~KolvaAtomicFile()
{
    discard();
}

int KolvaAtomicFile::_fail(Step step, int error)
{
    m_failedStep = step;
    discard();
    return error;
}

int KolvaAtomicFile::open(mode_t mode)
{
    for (int attempt = 0;; ++attempt) {
        fs::path candidate = s_temporaryNameBeside(m_target);
        const int err = KolvaFile::openNew(candidate, mode, m_file);
        if (err == 0) {
            m_temporary = std::move(candidate);
            return 0;
        }
        if (err != EEXIST || attempt + 1 >= kCreateAttempts)
            return _fail(Step::Create, err);
    }
}

int KolvaAtomicFile::write(const void* data, size_t size)
{
    if (!m_file.valid())
        return _fail(Step::Write, EBADF);
    if (const int err = KolvaFile::writeFully(m_file.get(), data, size))
        return _fail(Step::Write, err);
    return 0;
}

int KolvaAtomicFile::commit()
{
    if (!m_file.valid())
        return _fail(Step::Commit, EBADF);
    // The file appears under its name only once every byte is on disk.
    if (const int err = KolvaFile::syncFile(m_file.get(), KolvaSyncPolicy::Strict))
        return _fail(Step::Commit, err);
    if (const int err = m_file.close())
        return _fail(Step::Commit, err);
    if (const KolvaFile::BeforeReplaceHook hook = KolvaFile::beforeReplaceHook())
        hook(m_temporary);
    if (const int err = KolvaFile::renameFile(m_temporary, m_target))
        return _fail(Step::Commit, err);
    m_temporary.clear();
    m_failedStep = Step::None;
    // The rename has happened: under a strict policy an unflushed folder is still reported.
    return KolvaFile::syncFolder(m_target.parent_path(), m_folderPolicy);
}

void KolvaAtomicFile::discard() noexcept
{
    m_file.close();
    if (m_temporary.empty())
        return;
    ::unlink(m_temporary.c_str());
    m_temporary.clear();
}
