// Keeps the program to one instance per user: a lock file held for the life of the
// process (a crashed holder's lock is recovered) and a local socket on which the running
// instance accepts exactly one fixed activation message from a later start. Both live in
// the user's private runtime folder and carry the fixed names of the program's instance
// objects.
//
// Threads: tryAcquire and signalRunningInstance may run before any Qt application object
// exists (a second start never touches the display); listen and the activation signal
// belong to the UI thread.
#pragma once

#include <QObject>

#include <chrono>
#include <filesystem>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QLockFile;

class KolvaSingleInstance : public QObject {
    Q_OBJECT

public:
    // The lock and socket go into folder; empty means the user's private runtime folder.
    explicit KolvaSingleInstance(std::filesystem::path folder = {});
    ~KolvaSingleInstance() override;

    // True when this process now is the one instance. A lock left by a process that is
    // gone is taken over. Throws std::runtime_error when the lock cannot be checked at all.
    bool tryAcquire();
    // Asks the running instance to bring its window forward, retrying while it is still
    // starting to listen. False when no instance answered within the time limit.
    bool signalRunningInstance(std::chrono::milliseconds timeLimit);
    // Starts accepting activation messages (after tryAcquire succeeded and the Qt
    // application exists). A socket left behind by a crashed instance is replaced.
    bool listen();
    // Stops accepting them (before the Qt application object goes away).
    void stopListening();

    std::filesystem::path lockPath() const;
    std::filesystem::path socketPath() const;

    // The exact bytes a later start sends; nothing else activates the instance.
    static const char* s_activationMessage();

signals:
    void activationRequested();

private:
    void _onNewConnection();
    void _onReadyRead(QLocalSocket* socket);
    std::filesystem::path _folder();

    std::filesystem::path m_folder;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};
