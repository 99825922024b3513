// The user's folders on this desktop (XDG base directories) that stand in for the
// known folders: app-data, local app-data, documents and the private temporary folder.
// Every function reads the environment at the call, so tests can point it elsewhere.
#pragma once

#include <filesystem>

// The user's home: $HOME, else the password database. Throws std::runtime_error when
// neither names an absolute folder.
std::filesystem::path s_homeFolder();
// The program's settings folder (roaming app-data plus the product name):
// $XDG_CONFIG_HOME/Sorvandel, default ~/.config/Sorvandel. Not created.
std::filesystem::path s_appDataFolder();
// Local application data: $XDG_DATA_HOME, default ~/.local/share. Callers append
// "Sorvandel" themselves. Not created.
std::filesystem::path s_xdgDataHome();
// $XDG_CACHE_HOME, default ~/.cache. Not created.
std::filesystem::path s_xdgCacheHome();
// $XDG_CONFIG_HOME, default ~/.config. Not created.
std::filesystem::path s_xdgConfigHome();
// The documents folder: XDG_DOCUMENTS_DIR from user-dirs.dirs, else ~/Documents.
std::filesystem::path s_documentsFolder();
// The private temporary folder, created with mode 0700 when missing:
// $XDG_RUNTIME_DIR/Sorvandel, else $XDG_CACHE_HOME/Sorvandel/tmp. Never the shared /tmp.
// Throws std::runtime_error when what stands there is not a folder owned by this user (a
// symlink included), and a KolvaSystemFailure (a std::runtime_error) with the Japanese text, the
// folder and the system's cause when it cannot be made or closed to others.
std::filesystem::path s_privateTempFolder();
