// Shared pieces of the app tests: the one Qt application of the test process (offscreen,
// on a 1920 x 1080 screen unless a real display is asked for), a fixture that gives each
// test its own XDG folders, a dialog recorder, and the real program as a child process.
#pragma once

#include "platform/KolvaDialogs.h"
#include "support/KolvaTestWaitLimit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// The argument that makes the test program run as the real program (its own entry, in a process
// of its own), held still at the first step of its start (the quit handler in, no other thread
// yet) until the test that started it lets it go on (SIGCONT). KolvaAppTestMain.cpp answers it.
inline constexpr const char* kRunProgramHeldAtItsStart = "--run-the-program-held-at-its-start";

// The process's QApplication, made on first use.
QApplication& s_testApplication();

// Runs the event loop until pred holds or the time limit passes; returns pred(). The limit only
// ends a wait that failed, so it is long enough for a busy machine.
bool s_waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kTestWaitLimit);

// Waits until every box the program tells once its event is over (s_tellAfterEvent) has been
// shown: what a handler the test called directly found is then in the recorder.
bool s_boxesShown();

// Records message boxes and external opens instead of showing or starting anything.
class KolvaRecordingDialogs : public IKolvaDialogs {
public:
    struct Shown {
        std::string text;
        std::string caption;
        KolvaMessageBoxStyle style;
    };
    KolvaRecordingDialogs() { s_setDialogs(this); }
    ~KolvaRecordingDialogs() override { s_setDialogs(nullptr); }
    KolvaMessageBoxAnswer messageBox(QWidget*, const std::string& text, const std::string& caption,
                                     KolvaMessageBoxStyle style) override
    {
        shown.push_back({text, caption, style});
        if (onMessageBox)
            onMessageBox();
        return style == KolvaMessageBoxStyle::WarningYesNo ? yesNoAnswer : KolvaMessageBoxAnswer::Ok;
    }
    bool openExternalUrl(const std::string& url) override
    {
        openedUrls.push_back(url);
        return true;
    }
    bool openLocalFolder(const std::filesystem::path& folder) override
    {
        openedFolders.push_back(folder);
        return std::filesystem::is_directory(folder);
    }
    bool openLocalFile(const std::filesystem::path& file) override
    {
        openedFiles.push_back(file);
        return std::filesystem::is_regular_file(file);
    }
    // The picker answers folderToPick (nothing: cancelled); the name input answers
    // nameToType (nothing: cancelled).
    std::optional<std::filesystem::path> pickFolder(QWidget*, const std::filesystem::path& start) override
    {
        pickerStarts.push_back(start);
        return folderToPick;
    }
    std::optional<std::string> inputName(QWidget*, const std::string&) override { return nameToType; }
    // The save picker records the offered name and answers saveFileToPick.
    std::optional<std::filesystem::path> pickSaveFile(QWidget*, const std::filesystem::path&, const std::string&,
                                                      const std::string& defaultFileName) override
    {
        offeredSaveNames.push_back(defaultFileName);
        return saveFileToPick;
    }
    std::vector<std::string> offeredSaveNames;
    std::optional<std::filesystem::path> saveFileToPick;
    // The typed pickers record their title and file types and answer openFileToPick or
    // saveFileToPick.
    std::optional<std::filesystem::path> pickOpenFile(QWidget*, const std::filesystem::path& folder,
                                                      const std::vector<KolvaFileFilter>& filters,
                                                      const std::string& title) override
    {
        pickerStarts.push_back(folder);
        pickerTitles.push_back(title);
        pickerFilters.push_back(filters);
        return openFileToPick;
    }
    std::optional<std::filesystem::path> pickSaveFileOfType(QWidget*, const std::filesystem::path& folder,
                                                            const std::vector<KolvaFileFilter>& filters,
                                                            const std::string& title, const std::string& extension,
                                                            const std::string& defaultFileName) override
    {
        pickerStarts.push_back(folder);
        pickerTitles.push_back(title + " ." + extension);
        pickerFilters.push_back(filters);
        offeredSaveNames.push_back(defaultFileName);
        return saveFileToPick;
    }
    std::optional<std::filesystem::path> openFileToPick;
    std::vector<std::string> pickerTitles;
    std::vector<std::vector<KolvaFileFilter>> pickerFilters;
    // The texts shown so far, in order.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> all;
        for (const Shown& s : shown)
            all.push_back(s.text);
        return all;
    }
    std::vector<Shown> shown;
    // Runs as each message box opens, to look at what stands behind it.
    std::function<void()> onMessageBox;
    std::vector<std::string> openedUrls;
    std::vector<std::filesystem::path> openedFolders;
    std::vector<std::filesystem::path> openedFiles;
    std::vector<std::filesystem::path> pickerStarts;
    std::optional<std::filesystem::path> folderToPick;
    std::optional<std::string> nameToType;
    // The answer to a Yes / No question (No, the default button, unless a test says Yes).
    KolvaMessageBoxAnswer yesNoAnswer = KolvaMessageBoxAnswer::No;
};

// Each test gets fresh XDG folders (config, data, cache, runtime) under its own temporary
// folder; the environment points at them for the test's duration.
class KolvaAppTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path root() const { return m_root; }
    std::filesystem::path configHome() const { return m_root / "config"; }
    std::filesystem::path runtimeDir() const { return m_root / "run"; }
    std::filesystem::path dataFolder() const { return configHome() / "Sorvandel"; }

    // The environment of a child process of the real program.
    QProcessEnvironment childEnvironment() const;
    // Starts the real program with these arguments (not waiting).
    void startProgram(QProcess& process, const QStringList& arguments = {}) const;

private:
    QTemporaryDir m_dir;
    std::filesystem::path m_root;
    std::vector<std::pair<std::string, std::string>> m_savedEnv;
};
