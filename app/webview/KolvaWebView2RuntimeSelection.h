// The fixed-version browser runtime selection and the program's own version text.
// Qt WebEngine brings its one browser with the program, so there is never a separate
// runtime to select: the selection always reports "not found" and the page views use the
// built-in engine. The version text is the build's version constant.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// The selected runtime (also the record of one candidate). When found is false every
// other field is empty.
struct KolvaWebView2RuntimeSelection {
    std::filesystem::path exePath;
    std::filesystem::path runtimeFolder;
    std::string fileVersion;
    uint64_t versionSortKey = 0;
    uint64_t lastWriteTime = 0;
    bool found = false;
};

// Looks for a runtime beside the data folder; with the built-in engine there is none, so
// the result is always "not found" and nothing is read or written.
KolvaWebView2RuntimeSelection s_findFixedWebView2Runtime(const std::filesystem::path& baseFolder);

// "Version 1.2.3", or "Version 1.2.3.4" when the fourth part is not 0, from a dotted
// version text of three or four numbers; "unknown" when the
// text is not such a version.
std::string s_formatVersionText(std::string_view version);
// The program's version text, from the build's version constant.
std::string s_formatExeVersion();
