// Process entry: installer switches without a display, the single-instance handshake
// with the real program as a child process, and a start-up failure shown through the
// dialog interface.
#include "KolvaAppTestSupport.h"

#include "KolvaApp.h"
#include "KolvaMainFrame.h"
#include "KolvaProcessEntry.h"
#include "platform/KolvaSingleInstance.h"

#include "agent/install/KolvaManagedCliTestSupport.h"
#include "support/KolvaTestPaths.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <unistd.h>

using namespace std::chrono_literals;

TEST(KolvaCommandLineSwitchTest, MatchesArgumentsAfterTheProgramPathInAnyLetterCase)
{
    struct Case {
        std::vector<std::string> args;
        bool expected;
    };
    const Case cases[] = {
        {{"sorvandel", "--install-codex"}, true},
        {{"sorvandel", "--INSTALL-CODEX"}, true},
        {{"sorvandel", "--Install-Codex"}, true},
        {{"sorvandel", "x", "--install-codex"}, true},
        {{"--install-codex"}, false}, // the program path itself is never a switch
        {{"sorvandel", "--install-codex2"}, false},
        {{"sorvandel", "-install-codex"}, false},
        {{"sorvandel"}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s_hasCommandLineSwitch(c.args, "--install-codex"), c.expected) << c.args.back();
}

TEST(KolvaCommandLineSwitchTest, NoSwitchLeavesTheStartToTheApplication)
{
    EXPECT_FALSE(s_runInstallerSwitches({"sorvandel"}).has_value());
    EXPECT_FALSE(s_runInstallerSwitches({"sorvandel", "--install"}).has_value());
}

TEST_F(KolvaAppTest, InstallerSwitchesInstallWithoutADisplayAndAFailedInstallExitsNonZero)
{
    // A display that does not exist: a program that tried to open one would abort. The
    // registry's address is a loopback port nobody listens on, so the install fails.
    struct Case {
        QStringList args;
        QString failureText;
        std::filesystem::path packageFolder;
    };
    const std::filesystem::path tools = root() / "data" / "Sorvandel" / "tools";
    const Case cases[] = {
        {{"--INSTALL-Codex"}, QStringLiteral("Codex CLIのインストールに失敗しました。"), tools / "codex-cli.staging"},
        {{"--install-claude-code"}, QStringLiteral("Claude Codeのインストールに失敗しました。"), tools / "claude.staging"},
        // Codex is tested first.
        {{"--install-claude-code", "--install-codex"}, QStringLiteral("Codex CLIのインストールに失敗しました。"),
         tools / "codex-cli.staging"},
    };
    const QString closedRegistry = QStringLiteral("https://127.0.0.1:%1/").arg(s_closedLoopbackPort());
    for (const Case& c : cases) {
        QProcess process;
        QProcessEnvironment env = childEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", ":987");
        env.remove("WAYLAND_DISPLAY");
        env.insert("SORVANDEL_NPM_REGISTRY", closedRegistry);
        process.setProcessEnvironment(env);
        process.setProgram(QString::fromStdString(KolvaTestPaths::appBinary()));
        process.setArguments(c.args);
        process.start();
        ASSERT_TRUE(process.waitForFinished(kTestWaitLimitMs));
        const QString stderrText = QString::fromUtf8(process.readAllStandardError());
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_NE(process.exitCode(), 0) << stderrText.toStdString();
        EXPECT_TRUE(stderrText.contains(QStringLiteral("Sorvandel: ") + c.failureText)) << stderrText.toStdString();
        // The log's tail tells why: npm could not reach the address.
        EXPECT_TRUE(stderrText.contains("ECONNREFUSED")) << stderrText.toStdString();
        EXPECT_FALSE(stderrText.contains("display")) << stderrText.toStdString();
        EXPECT_FALSE(std::filesystem::exists(c.packageFolder));
        // Nothing of the running-instance machinery was touched either.
        EXPECT_FALSE(std::filesystem::exists(runtimeDir() / "Sorvandel"));
    }
    EXPECT_FALSE(std::filesystem::exists(tools / "codex-cli"));
    EXPECT_FALSE(std::filesystem::exists(tools / "claude"));
}

TEST_F(KolvaAppTest, SecondStartActivatesTheFirstAndExitsQuickly)
{
    KolvaSingleInstance instance;
    ASSERT_TRUE(instance.tryAcquire());
    ASSERT_TRUE(instance.listen());
    auto app = KolvaApp::create();
    QObject::connect(&instance, &KolvaSingleInstance::activationRequested, app.get(), &KolvaApp::activate);
    QSignalSpy activations(&instance, &KolvaSingleInstance::activationRequested);
    app->initialize();
    app->showMainWindow();
    ASSERT_TRUE(s_waitUntil([&] { return app->mainFrame()->isVisible(); }));
    // Another window takes the focus, so that coming forward is visible.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(s_waitUntil([&] { return other.isActiveWindow(); })) << "the other window never took the focus";

    QProcess second;
    startProgram(second);
    // It hands over and ends without starting a window of its own; how fast is a matter
    // for the start-up benchmark, not for a test run on a loaded machine.
    ASSERT_TRUE(s_waitUntil([&] { return second.state() == QProcess::NotRunning; }));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    ASSERT_TRUE(s_waitUntil([&] { return activations.count() == 1; }));
    EXPECT_TRUE(s_waitUntil([&] { return app->mainFrame()->isActiveWindow(); }));
    app->shutdown();
}

TEST_F(KolvaAppTest, AStartAfterTheFirstWasKilledTakesOver)
{
    QProcess first;
    startProgram(first);
    ASSERT_TRUE(first.waitForStarted(kTestWaitLimitMs));
    KolvaSingleInstance probe;
    // The first instance holds the lock and listens once its frame is up.
    ASSERT_TRUE(s_waitUntil([&] { return std::filesystem::exists(runtimeDir() / "Sorvandel" /
                                                                 "{6D9D57E8-413A-4B05-9D77-F0F344F1950E}"); }));
    EXPECT_FALSE(probe.tryAcquire());
    ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(kTestWaitLimitMs));

    // Lock file and socket are still there; the next start recovers both.
    EXPECT_TRUE(std::filesystem::exists(probe.lockPath()));
    KolvaSingleInstance next;
    ASSERT_TRUE(next.tryAcquire());
    ASSERT_TRUE(next.listen());
    QSignalSpy activations(&next, &KolvaSingleInstance::activationRequested);
    QProcess third;
    startProgram(third);
    ASSERT_TRUE(s_waitUntil([&] { return third.state() == QProcess::NotRunning; }));
    EXPECT_EQ(third.exitCode(), 0);
    EXPECT_TRUE(s_waitUntil([&] { return activations.count() == 1; }));
}

TEST_F(KolvaAppTest, OnlyTheFixedActivationMessageActivates)
{
    KolvaSingleInstance instance;
    ASSERT_TRUE(instance.tryAcquire());
    ASSERT_TRUE(instance.listen());
    QSignalSpy activations(&instance, &KolvaSingleInstance::activationRequested);
    const QByteArray exact(KolvaSingleInstance::s_activationMessage());
    struct Case {
        QByteArray bytes;
        int activations;
        bool programEnds; // whether the program ends the connection once it has read the bytes
    };
    const Case cases[] = {
        {"hello", 0, true},
        {exact.left(exact.size() - 1), 0, false}, // cut short, then the sender hangs up
        {exact + "x", 0, true},
        {QByteArray(4096, 'A'), 0, true},
        {exact, 1, true},
    };
    int expected = 0;
    for (const Case& c : cases) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(instance.socketPath().string()));
        ASSERT_TRUE(socket.waitForConnected(kTestWaitLimitMs));
        socket.write(c.bytes);
        socket.flush();
        // The program has judged the bytes once it ends the connection; one cut short it waits on.
        if (c.programEnds) {
            ASSERT_TRUE(s_waitUntil([&] {
                socket.waitForDisconnected(10);
                return socket.state() == QLocalSocket::UnconnectedState;
            })) << "the program never ended the connection";
        } else {
            socket.disconnectFromServer();
        }
        expected += c.activations;
        if (c.activations > 0) {
            EXPECT_TRUE(s_waitUntil([&] { return activations.count() >= expected; }));
        }
        EXPECT_EQ(activations.count(), expected) << c.bytes.left(40).toStdString();
    }
}

TEST_F(KolvaAppTest, ExceptionDuringInitializeIsShownAndExitsWithoutTheLoop)
{
    // The settings folder cannot be made: a file stands where its parent belongs.
    const std::filesystem::path blocker = root() / "blocker";
    std::ofstream(blocker) << "not a folder";
    setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);

    KolvaRecordingDialogs dialogs;
    KolvaSingleInstance instance;
    ASSERT_TRUE(instance.tryAcquire());
    bool loopEntered = false;
    QTimer::singleShot(0, [&] {
        loopEntered = true;
        QCoreApplication::exit(7);
    });
    const int exitCode = s_runApplication(instance);
    EXPECT_EQ(exitCode, -1);
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_NE(dialogs.shown[0].text.find("アプリケーションデータフォルダーを作成できません"), std::string::npos);
    EXPECT_EQ(dialogs.shown[0].caption, "Sorvandel");
    EXPECT_EQ(dialogs.shown[0].style, KolvaMessageBoxStyle::Error);
    EXPECT_FALSE(loopEntered);
    instance.stopListening();
    QCoreApplication::processEvents(); // the guard timer runs here, not inside a loop of the program
}

TEST(KolvaRootStartTest, RootIsToldHowToStartUnlessTheSandboxWasSwitchedOffOnPurpose)
{
    struct Case {
        bool root;
        const char* disableSandbox;
        const char* chromiumFlags;
        bool refused;
    };
    const Case cases[] = {
        {false, nullptr, nullptr, false},
        {true, nullptr, nullptr, true},
        {true, "", "--disable-gpu", true},
        {true, "0", nullptr, true},
        {true, "1", nullptr, false},
        {true, nullptr, "--disable-gpu --no-sandbox", false},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> refusal = s_rootStartRefusal(c.root, c.disableSandbox, c.chromiumFlags);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.root << " " << (c.disableSandbox ? c.disableSandbox : "-");
        if (refusal) {
            EXPECT_NE(refusal->find("root では起動できません。"), std::string::npos);
            EXPECT_NE(refusal->find("QTWEBENGINE_DISABLE_SANDBOX=1"), std::string::npos);
        }
    }
}

TEST_F(KolvaAppTest, TheProgramStartedByRootWithTheSandboxOnSaysSoAndStops)
{
    // The real program, with the environment a user's shell would give it.
    QProcess process;
    QProcessEnvironment env = childEnvironment();
    env.remove("QTWEBENGINE_CHROMIUM_FLAGS");
    env.remove("QTWEBENGINE_DISABLE_SANDBOX");
    process.setProcessEnvironment(env);
    process.setProgram(QString::fromStdString(KolvaTestPaths::appBinary()));
    process.start();
    ASSERT_TRUE(process.waitForStarted(kTestWaitLimitMs));
    if (::geteuid() != 0) {
        // An ordinary user starts: the program goes past the check and takes activation
        // requests (its window on the way), still running.
        EXPECT_TRUE(s_waitUntil([&] {
            return process.state() == QProcess::NotRunning ||
                   std::filesystem::exists(runtimeDir() / "Sorvandel" / "{6D9D57E8-413A-4B05-9D77-F0F344F1950E}");
        }));
        EXPECT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
        process.kill();
        process.waitForFinished(kTestWaitLimitMs);
        return;
    }
    ASSERT_TRUE(process.waitForFinished(kTestWaitLimitMs));
    const QString stderrText = QString::fromUtf8(process.readAllStandardError());
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(stderrText.startsWith(QStringLiteral("Sorvandel: root では起動できません。"))) << stderrText.toStdString();
}

TEST_F(KolvaAppTest, QtsOwnDialogsSpeakJapanese)
{
    ASSERT_TRUE(s_installQtTranslations());
    QFileDialog dialog(nullptr, QString(), QString::fromStdString(root().string()));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    for (const char* name : {"lookInLabel", "fileNameLabel", "fileTypeLabel"}) {
        const QLabel* label = dialog.findChild<QLabel*>(name);
        ASSERT_NE(label, nullptr) << name;
        // Japanese text, not Qt's English source ("Look in:", "Directory:", "Files of type:").
        const QString text = label->text();
        EXPECT_TRUE(std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x3040; }))
            << name << ": " << text.toStdString();
    }
}
