// Temporary files for images the user opens in the desktop's default image program.
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>

class KolvaExternalOpen {
public:
    // A new empty file for an image of the MIME type, created exclusively with mode 0600
    // in the private temporary folder (never the shared /tmp); the name is a new GUID and
    // the type's extension. The caller writes the image into it and opens it. Throws
    // std::runtime_error "画像一時ファイルの保存先を作成できません。" when the folder
    // cannot be made or is not this user's own folder, and the system's text when the
    // file cannot be created.
    static std::filesystem::path makeTemporaryImagePath(const std::string& mimeType);
};
