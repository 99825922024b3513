// A private folder for harnesses whose reader takes a path: made once per process, removed
// at exit; each input is written over the same file.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class KolvaFuzzFolder {
public:
    KolvaFuzzFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sorvandel-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~KolvaFuzzFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    KolvaFuzzFolder(const KolvaFuzzFolder&) = delete;
    KolvaFuzzFolder& operator=(const KolvaFuzzFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    void write(const std::filesystem::path& file, const uint8_t* data, size_t size) const
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

private:
    std::filesystem::path m_path;
};
