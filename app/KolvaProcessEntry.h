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

class KolvaApp;
class KolvaSingleInstance;

// True when one of the arguments after the program path equals name, ASCII letters
// compared without regard to case.
bool s_hasCommandLineSwitch(const std::vector<std::string>& args, std::string_view name);
// The folder the installer switches install below: the local application-data folder
// of the environment. Throws std::runtime_error "LOCALAPPDATAが取得できません。".
std::filesystem::path s_localAppDataFromEnvironment();
// The exit code when the arguments hold an installer switch ("--install-codex" is tested
// before "--install-claude-code"); nothing otherwise. The tool is installed synchronously
// (SORVANDEL_NPM_REGISTRY, when set, is the registry's address): 0 once installed, else
// the failure on standard error and a non-zero code. No window is ever opened for a switch.
std::optional<int> s_runInstallerSwitches(const std::vector<std::string>& args);
// Whether the browser engine's helper process, which every page view needs, is installed.
bool s_isBrowserRuntimePresent();
// The program's own words when it must not start: run by root with the browser engine's
// sandbox on, which the engine refuses (it would die after the splash with a line of its own).
// The sandbox is never switched off on the user's behalf; it is off only when the user says so
// (QTWEBENGINE_DISABLE_SANDBOX=1, or --no-sandbox in QTWEBENGINE_CHROMIUM_FLAGS). Nothing
// when the start may go on.
std::optional<std::string> s_rootStartRefusal(bool runAsRoot, const char* disableSandbox, const char* chromiumFlags);
// Loads Qt's Japanese translations, so Qt's own dialogs (the folder picker, message box
// buttons) speak the program's language. False, with a debug line, when they are missing.
bool s_installQtTranslations();
// Settings that must be made before the Qt application object exists.
void s_prepareQtBeforeApplication();
// What a quit signal (SIGTERM, SIGINT, SIGHUP) does to the running application: once the
// window is shown, the frame's quit (KolvaMainFrame::requestQuit: never refused, kept while
// work is under way, a second one joins the first); before it, nothing can have been typed
// and the loop ends with status 0 as soon as no vault is being opened. UI thread.
void s_quitOnSignal(KolvaApp& app);
// Start-up, loop and shut-down of the application object, with the Qt application
// already built and this process holding the single-instance lock.
int s_runApplication(KolvaSingleInstance& instance);
// The whole process.
int s_processEntry(int argc, char** argv);
// Called at the first step of the program's own start (the quit handler in, no other thread
// yet), for a test that looks at the process exactly there; set in the test's own process before
// it runs s_processEntry. Null (the default) costs one check.
void s_setStartHookForTesting(void (*hook)());
