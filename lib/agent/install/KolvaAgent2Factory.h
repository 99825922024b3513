// The three agent factories (Codex, Claude Code, LM Studio) and their install worker; the
// factory classes are private to KolvaAgent2Factory.cpp and reached through
// IKolvaAgent2Factory and the creation functions below.
#pragma once

#include "agent/codex/KolvaAgent2Codex.h"
#include "agent/install/IKolvaAgent2Factory.h"
#include "agent/install/KolvaManagedCliInstall.h"

#include <filesystem>
#include <memory>
#include <string>

// toolsRoot: the local application-data folder + "Sorvandel" + "tools" + "codex-cli".
// source: where the pinned package comes from; this build's pins on the registry the
// environment names or the public one (s_codexManagedCliSource), unless a caller (a
// test's mirror) says otherwise.
// urlOpener: handed to every Codex provider the factory makes, to open its sign-in page.
std::unique_ptr<IKolvaAgent2Factory> createCodexAgent2Factory(std::filesystem::path toolsRoot,
                                                              KolvaManagedCliSource source = s_codexManagedCliSource(),
                                                              KolvaAgent2Codex::UrlOpener urlOpener = {});
// The same with "claude" as the last component of toolsRoot.
std::unique_ptr<IKolvaAgent2Factory> createClaudeCodeAgent2Factory(
    std::filesystem::path toolsRoot, KolvaManagedCliSource source = s_claudeCodeManagedCliSource());
// baseUrl: the LM Studio server, as the consultation settings give it.
std::unique_ptr<IKolvaAgent2Factory> createLmStudioAgent2Factory(std::string baseUrl);
