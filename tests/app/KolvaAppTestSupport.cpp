// Test application, per-test XDG folders and child processes of the real program.
#include "KolvaAppTestSupport.h"
#include "support/KolvaTestPaths.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <cstdlib>

namespace {

// The four variables that SetUp saves and points at this test's folders, and that TearDown puts
// back.
const char* const kXdgVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};

// The offscreen platform's default screen is 800 x 600; the program is laid out for a
// desktop, so the tests give it the screen the real runs use.
void s_useDesktopSizedOffscreenScreen()
{
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // The screen file is made only when no platform is set or the platform is exactly "offscreen";
    // any other value, including "offscreen" with options, is left as it is.
    if (platform && std::string(platform) != "offscreen")
        return;
    // Static so the folder and its file stay until the process ends, because the platform reads
    // the file when the application is made.
    static QTemporaryDir configDir;
    const QString path = configDir.path() + "/offscreen.json";
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(R"({"screens": [{"name": "offscreen0", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
               R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    file.close();
    const std::string value = "offscreen:configfile=" + path.toStdString();
    // Takes effect only because s_testApplication calls this before the QApplication is
    // constructed.
    setenv("QT_QPA_PLATFORM", value.c_str(), 1);
}

} // namespace

QApplication& s_testApplication()
{
    static QApplication* application = [] {
        s_useDesktopSizedOffscreenScreen();
        // Qt reads this attribute only when it is set before the application object exists.
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        // Static because QApplication keeps references to argc and argv for its whole life.
        static int argc = 1;
        static char name[] = "sorvandel_app_tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *application;
}

bool s_waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        // pred is asked once more, so a condition that came true during the last round still
        // counts.
        if (timer.elapsed() > limit.count())
            return pred();
        // Each round handles events for up to 20 ms, then sleeps 2 ms before asking pred again.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

bool s_boxesShown()
{
    return s_waitUntil([] { return !s_tellingPending(); });
}

void KolvaAppTest::SetUp()
{
    s_testApplication();
    ASSERT_TRUE(m_dir.isValid());
    m_root = m_dir.path().toStdString();
    for (const char* name : kXdgVariables) {
        const char* old = std::getenv(name);
        // "\x01" marks a variable that was unset, so TearDown removes it rather than setting it to
        // an empty value.
        m_savedEnv.emplace_back(name, old ? old : std::string("\x01"));
    }
    std::filesystem::create_directories(configHome());
    std::filesystem::create_directories(m_root / "data");
    std::filesystem::create_directories(m_root / "cache");
    std::filesystem::create_directories(runtimeDir());
    // Mode 0700, which the XDG base directory rules ask of a runtime folder.
    std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
    setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
    setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (m_root / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
}

void KolvaAppTest::TearDown()
{
    // Runs in the saved order and puts each variable back to its value from before SetUp.
    for (const auto& [name, value] : m_savedEnv) {
        if (value == "\x01")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
}

QProcessEnvironment KolvaAppTest::childEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(configHome().string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((m_root / "data").string()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString((m_root / "cache").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimeDir().string()));
    return env;
}

void KolvaAppTest::startProgram(QProcess& process, const QStringList& arguments) const
{
    process.setProcessEnvironment(childEnvironment());
    process.setProgram(QString::fromStdString(KolvaTestPaths::appBinary()));
    process.setArguments(arguments);
    // Returns without waiting for the process to start.
    process.start();
}
