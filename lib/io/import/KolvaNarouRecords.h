// The records of the Narou-notation reader: the collected files of one folder and one parsed
// work (title, header text, episodes), consumed by the import and the merge.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// One collected file.
struct KolvaNarouTextFile {
    std::filesystem::path path; // the chosen folder joined with each folder and the file name
    // The path without ".txt" (or, for an impression file, without "__impression.txt" or
    // "_impression.txt"), ASCII letters lower-cased: a text file and its impression files
    // in the same folder under the same base name share one key.
    std::string key;
    int64_t createdAt = 0; // FILETIME
    int64_t updatedAt = 0; // FILETIME
};

struct KolvaNarouTextFileSet {
    std::vector<KolvaNarouTextFile> files; // text files in natural order of path
    // Impression files by key, each list in natural order of path.
    std::map<std::string, std::vector<KolvaNarouTextFile>> impressionsByKey;
};

// The text between 【 and 】 of the header line that opened it, and its content lines.
struct KolvaNarouSection {
    std::string label;
    std::vector<std::string> lines;
};

struct KolvaNarouEpisode {
    std::optional<std::string> chapterName;
    std::string title;
    std::string body; // lines joined with LF, no final LF
    // 前書き, 後書き, フリーメモ and リアクション sections in file order.
    std::vector<KolvaNarouSection> extraSections;
};

struct KolvaNarouWork {
    std::string title;
    std::string metaText; // the work header rewritten in normal form
    std::vector<KolvaNarouEpisode> episodes;
};
