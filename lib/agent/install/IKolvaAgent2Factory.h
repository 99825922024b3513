// The factory of one kind of agent back-end: whether its command-line tool is installed,
// installing or updating it under the local application-data folder, and making the
// provider itself.
// Threads: one owner thread calls a factory; its asynchronous install reports from the
// factory's install worker thread.
#pragma once

#include "agent/core/IKolvaAgent2.h"
#include "agent/install/KolvaAgent2InstallRecords.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class IKolvaAgent2Callback;
class KolvaAgent2McpProvider;
class KolvaAgent2HistoryStore;

class IKolvaAgent2Factory {
public:
    // Receives the Japanese status texts of a synchronous install or update.
    using StatusText = std::function<void(const std::string&)>;

    // Waits for a running asynchronous install, which is stopped first.
    virtual ~IKolvaAgent2Factory() = default;
    virtual bool canInstallManagedAgent() = 0;
    // True while the tool's command file does not exist (a dangling link counts as missing).
    virtual bool needsInstall() = 0;
    virtual KolvaAgent2ExecutablePaths getExecutablePaths() = 0;
    // Installs the pinned tool below localAppData on the calling thread; failures throw.
    virtual KolvaAgent2InstallResult installBinaryToLocalAppDataPath(const std::filesystem::path& localAppData,
                                                                     StatusText statusText) = 0;
    // Installs the pinned tool again (the program's pins are its update); failures throw.
    virtual KolvaAgent2InstallResult updateBinaryToLocalAppDataPath(const std::filesystem::path& localAppData,
                                                                    StatusText statusText) = 0;
    // Starts the install on the factory's worker thread and returns; the callback hears
    // the stages, then exactly one of onCompleted and onFailed. A second request waits
    // for the first install to end.
    virtual void installBinaryToLocalAppDataPathAsync(const std::filesystem::path& localAppData,
                                                      IKolvaAgent2InstallCallback* callback) = 0;
    // Any thread: ends a running install or update early (its script's process group is
    // ended), so the call running it fails soon instead of waiting for npm. Lasting.
    virtual void cancel() {}
    // Makes this kind's provider, which keeps the three pointers for its lifetime (null
    // ones raise std::invalid_argument). A kind this build has no provider for raises
    // std::runtime_error.
    virtual std::unique_ptr<IKolvaAgent2> createAgent(IKolvaAgent2Callback* callback,
                                                      KolvaAgent2McpProvider* mcpProvider,
                                                      KolvaAgent2HistoryStore* historyStore) = 0;
};
