// Portal query and palette fallback for the desktop's light/dark preference.
#include "platform/KolvaSystemTheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>

#include <cstdlib>
#include <optional>

namespace {

std::optional<bool> s_cachedPrefersDark;

// Only ask D-Bus when a session bus is known to exist: without one the bus library may
// try to launch a daemon, which start-up must never wait for.
bool s_hasSessionBus()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    return runtimeDir && *runtimeDir && QFileInfo::exists(QString::fromLocal8Bit(runtimeDir) + "/bus");
}

QVariant s_unwrap(QVariant value)
{
    // The portal answers a variant inside a variant.
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

// 1 prefers dark, 2 prefers light, 0 no preference; nothing when the portal is absent.
std::optional<uint32_t> s_portalColorScheme()
{
    if (!s_hasSessionBus())
        return std::nullopt;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                       QStringLiteral("/org/freedesktop/portal/desktop"),
                                                       QStringLiteral("org.freedesktop.portal.Settings"),
                                                       QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    const QDBusMessage reply = bus.call(call, QDBus::Block, 300);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    bool ok = false;
    const uint32_t scheme = s_unwrap(reply.arguments().first()).toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return scheme;
}

bool s_paletteLooksDark()
{
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128;
}

} // namespace

bool KolvaSystemTheme::prefersDark()
{
    if (s_cachedPrefersDark)
        return *s_cachedPrefersDark;
    const std::optional<uint32_t> scheme = s_portalColorScheme();
    if (scheme && *scheme == 1)
        s_cachedPrefersDark = true;
    else if (scheme && *scheme == 2)
        s_cachedPrefersDark = false;
    else
        s_cachedPrefersDark = s_paletteLooksDark();
    return *s_cachedPrefersDark;
}

void KolvaSystemTheme::invalidate()
{
    s_cachedPrefersDark.reset();
}
