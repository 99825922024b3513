// The process entry: the installer switches answered before any display is touched, the
// single-instance check before anything else is built, then the application object's
// start-up, loop and shut-down. It is the one place that turns an exception escaping
// start-up or the loop into a message and an exit code. Main thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class KolvaSingleInstance;

// True when one of the arguments after the program path equals name, ASCII letters
// compared without regard to case.
bool s_hasCommandLineSwitch(const std::vector<std::string>& args, std::string_view name);
// The folder the installer switches install below: the local application-data folder
// of the environment. Throws std::runtime_error "LOCALAPPDATAが取得できません。".
std::filesystem::path s_localAppDataFromEnvironment();
// The exit code when the arguments hold an installer switch ("--install-codex" is tested
// before "--install-claude-code"); nothing otherwise. Reports on standard error: no
// window is ever opened for a switch.
std::optional<int> s_runInstallerSwitches(const std::vector<std::string>& args);
// Whether the browser engine's helper process, which every page view needs, is installed.
bool s_isBrowserRuntimePresent();
// Settings that must be made before the Qt application object exists.
void s_prepareQtBeforeApplication();
// Start-up, loop and shut-down of the application object, with the Qt application
// already built and this process holding the single-instance lock.
int s_runApplication(KolvaSingleInstance& instance);
// The whole process.
int s_processEntry(int argc, char** argv);
