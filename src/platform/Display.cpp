/*
 * Decides from the environment alone whether a window can be shown.
 */
#include "Display.h"

#include <QByteArray>
#include <QtGlobal>

bool DisplayAvailable() {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform == "offscreen" || platform == "minimal") return false;
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // Either variable, set and not empty, counts as a display.
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
    return true;
#endif
}
