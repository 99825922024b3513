// Turns a fuzz input into a small folder tree, for readers that take a folder: the input is
// a list of entries, each
//   flags(1)  bit 0: a folder, else a file
//   nameLength(1) name(nameLength)   '/' separates folders; "", "." and ".." parts and NUL
//                                    bytes are dropped, at most four parts are kept
//   files only: size(2, little-endian) content(size)
// An input cut short ends the list; at most 32 entries are written. The tree is written
// into an emptied folder each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class KolvaFuzzTree {
public:
    KolvaFuzzTree(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // Writes the entries under root, which is emptied first. Returns the files written.
    std::vector<std::filesystem::path> writeInto(const std::filesystem::path& root)
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        std::filesystem::create_directories(root);
        m_firstFileText.clear();
        std::vector<std::filesystem::path> files;
        for (int entry = 0; entry < 32 && m_pos + 2 <= m_size; ++entry) {
            const uint8_t flags = m_data[m_pos++];
            const size_t nameLength = m_data[m_pos++];
            const std::filesystem::path relative = _takeName(nameLength);
            const bool folder = (flags & 1) != 0;
            std::string content;
            if (!folder) {
                const size_t length = _take(2) ? size_t(m_data[m_pos - 2]) | size_t(m_data[m_pos - 1]) << 8 : 0;
                const size_t available = std::min(length, m_size - m_pos);
                content.assign(reinterpret_cast<const char*>(m_data + m_pos), available);
                m_pos += available;
            }
            if (relative.empty())
                continue;
            const std::filesystem::path path = root / relative;
            if (folder) {
                std::filesystem::create_directories(path, ec);
                continue;
            }
            std::filesystem::create_directories(path.parent_path(), ec);
            if (std::filesystem::is_directory(path, ec))
                continue;
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            if (files.empty())
                m_firstFileText = content;
            files.push_back(path);
        }
        return files;
    }

    // The content of the first file writeInto wrote; empty when it wrote none.
    const std::string& firstFileText() const { return m_firstFileText; }

private:
    bool _take(size_t n)
    {
        if (m_size - m_pos < n) {
            m_pos = m_size;
            return false;
        }
        m_pos += n;
        return true;
    }
    std::filesystem::path _takeName(size_t length)
    {
        const size_t available = std::min(length, m_size - m_pos);
        const std::string raw(reinterpret_cast<const char*>(m_data + m_pos), available);
        m_pos += available;
        std::filesystem::path out;
        int parts = 0;
        size_t start = 0;
        while (start <= raw.size() && parts < 4) {
            size_t end = raw.find('/', start);
            if (end == std::string::npos)
                end = raw.size();
            std::string part = raw.substr(start, end - start);
            std::erase(part, '\0');
            if (!part.empty() && part != "." && part != "..") {
                out /= part;
                ++parts;
            }
            start = end + 1;
        }
        return out;
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    std::string m_firstFileText;
};
