/*
 * Builds a capture's file name from the date-time texts of its start and stop. Each text passes
 * through fileNameSafe, so a time such as "12:30" appears as "12.30".
 */
#include "window/CaptureName.h"

#include "platform/ui/Clock.h"

namespace sonabar {

QString fileNameSafe(const QString& text) {
    QString safe = text;
    for (QChar& character : safe) {
        if (character == u':') {
            character = u'.';
        } else if (character == u'/' || character == u'\\') {
            character = u'-';
        } else if (character == u' ') {
            character = u'_';
        }
    }
    return safe;
}

QString captureFileName(DateTime start, DateTime stop) {
    return QStringLiteral("Radio_from_") + fileNameSafe(dateTimeText(start)) + QStringLiteral("_to_") +
           fileNameSafe(dateTimeText(stop)) + QStringLiteral(".wav");
}

}  // namespace sonabar
