// What a managed install of an agent tool reports: its stages, its result, the paths of
// an installed tool, and the callback through which an asynchronous install reports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

// Stage of a managed install or update, in the order reported. An install reports 0, 1,
// 2; an update 0, 3, 4. The names keep the words of the tools' first installer, which
// fetched the newest Node.js and tool; here the versions are the program's pins.
enum class KolvaAgent2InstallProgressState : uint32_t {
    PreparingManagedFolder = 0,
    CheckingLatestNodeAndCli = 1,
    InstallingNodeAndCli = 2,
    CheckingLatestCli = 3,
    UpdatingCli = 4,
};

// The text shown for a stage; any other value gives "相談AIの準備を進めています...".
const char* s_installProgressText(KolvaAgent2InstallProgressState state);

struct KolvaAgent2InstallResult {
    // Both true after every successful install or update (a failure throws instead);
    // both false in the empty result of a factory that installs nothing.
    bool installed = false;
    bool executableFound = false;
    // The package folder the tool was installed into.
    std::filesystem::path toolsFolder;
    // The tool's command file in that folder.
    std::filesystem::path executablePath;
};

struct KolvaAgent2ExecutablePaths {
    std::filesystem::path folder;
    std::filesystem::path executablePath;
};

// Receives the reports of an asynchronous install. Every call arrives on the install
// worker thread (except a factory's immediate refusal, on the caller's thread), so an
// implementation only queues work for its own thread.
class IKolvaAgent2InstallCallback {
public:
    virtual ~IKolvaAgent2InstallCallback() = default;
    virtual void onProgress(KolvaAgent2InstallProgressState state) = 0;
    virtual void onCompleted(const KolvaAgent2InstallResult& result) = 0;
    // message: UTF-8.
    virtual void onFailed(const std::string& message) = 0;
};
