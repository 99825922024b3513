// Lock file, activation socket and the client side of the activation message.
#include "platform/KolvaSingleInstance.h"

#include "platform/KolvaDebugOutput.h"
#include "platform/KolvaKnownFolders.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The fixed names of the instance mutex and the activation event.
constexpr const char* kInstanceLockName = "{E83F568A-6085-4F6E-B2AA-B7683649215F}.lock";
constexpr const char* kActivationSocketName = "{6D9D57E8-413A-4B05-9D77-F0F344F1950E}";
constexpr const char* kActivationMessage = "{6D9D57E8-413A-4B05-9D77-F0F344F1950E}:activate";
// A client that has not sent the message by then is dropped.
constexpr int kClientTimeLimitMs = 2000;

// One connect-and-send attempt; true when the whole message was written.
bool s_sendActivation(const std::filesystem::path& socketPath)
{
    const std::string path = socketPath.string();
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path))
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool sent = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        const size_t length = std::strlen(kActivationMessage);
        size_t written = 0;
        while (written < length) {
            const ssize_t n = ::send(fd, kActivationMessage + written, length - written, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
        sent = written == length;
    }
    ::close(fd);
    return sent;
}

} // namespace

KolvaSingleInstance::KolvaSingleInstance(std::filesystem::path folder)
    : m_folder(std::move(folder))
{
}

KolvaSingleInstance::~KolvaSingleInstance()
{
    stopListening();
    if (m_lock)
        m_lock->unlock();
}

void KolvaSingleInstance::stopListening()
{
    delete m_server; // its pending client sockets are its children
    m_server = nullptr;
}

const char* KolvaSingleInstance::s_activationMessage()
{
    return kActivationMessage;
}

std::filesystem::path KolvaSingleInstance::_folder()
{
    if (m_folder.empty())
        m_folder = s_privateTempFolder();
    return m_folder;
}

std::filesystem::path KolvaSingleInstance::lockPath() const
{
    return m_folder / kInstanceLockName;
}

std::filesystem::path KolvaSingleInstance::socketPath() const
{
    return m_folder / kActivationSocketName;
}

bool KolvaSingleInstance::tryAcquire()
{
    std::filesystem::create_directories(_folder());
    auto lock = std::make_unique<QLockFile>(QString::fromStdString(lockPath().string()));
    // A running holder is never taken for stale however old its lock is; only a holder
    // that is gone (its process and its file lock) is.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        return true;
    }
    if (lock->error() == QLockFile::LockFailedError)
        return false;
    throw std::runtime_error("起動中のSorvandelを確認できません: " + lockPath().string());
}

bool KolvaSingleInstance::signalRunningInstance(std::chrono::milliseconds timeLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    const std::filesystem::path path = _folder() / kActivationSocketName;
    for (;;) {
        if (s_sendActivation(path))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The running instance may still be starting to listen.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool KolvaSingleInstance::listen()
{
    const QString path = QString::fromStdString(socketPath().string());
    // We hold the lock, so a socket file left there belongs to a crashed instance.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        s_debugOutput("activation socket: " + m_server->errorString().toStdString());
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, &KolvaSingleInstance::_onNewConnection);
    return true;
}

void KolvaSingleInstance::_onNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kClientTimeLimitMs, socket, [socket] { socket->abort(); });
        if (socket->bytesAvailable() > 0)
            _onReadyRead(socket);
    }
}

void KolvaSingleInstance::_onReadyRead(QLocalSocket* socket)
{
    const QByteArray expected(kActivationMessage);
    const QByteArray received = socket->property("received").toByteArray() + socket->readAll();
    if (!expected.startsWith(received)) {
        socket->abort(); // anything but the fixed message ends the connection unheard
        return;
    }
    if (received.size() < expected.size()) {
        socket->setProperty("received", received);
        return;
    }
    socket->disconnectFromServer();
    emit activationRequested();
}
