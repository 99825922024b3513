// The logind sleep inhibitor: the file descriptor logind hands out holds it until closed.
#include "platform/KolvaKeepAwake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

// Asks logind for a block-mode "sleep" inhibitor; on any failure m_fd stays -1, so isHeld()
// reports false.
KolvaKeepAwake::KolvaKeepAwake()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.login1"),
                                                       QStringLiteral("/org/freedesktop/login1"),
                                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                                       QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << QStringLiteral("Sorvandel") << QStringLiteral("保管庫の処理中")
         << QStringLiteral("block");
    // Waits at most 2000 ms, so a stalled bus cannot hold up the caller for long.
    const QDBusReply<QDBusUnixFileDescriptor> reply = bus.call(call, QDBus::Block, 2000);
    if (!reply.isValid() || !reply.value().isValid())
        return;
    // The reply's descriptor object closes its own copy when destroyed, so a close-on-exec
    // duplicate keeps the inhibitor; a failed fcntl leaves -1.
    m_fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
}

KolvaKeepAwake::~KolvaKeepAwake()
{
    // Closing this descriptor gives the inhibitor back to logind.
    if (m_fd >= 0)
        ::close(m_fd);
}
