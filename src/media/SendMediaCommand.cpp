#include "media/MediaContext.h"

#include <QByteArray>

#include "text/FileNames.h"

namespace sonabar {

std::int32_t SendMediaCommand(MediaContext& context, const QString& command, QString& reply, std::uint32_t capacity,
                              std::int32_t callbackWindow) {
    // The names in a command travel as the bytes the file system knows them by.
    const QByteArray commandBytes = bytesOfName(command);
    if (capacity == 0) {
        return context.send(commandBytes.constData(), nullptr, 0, callbackWindow);
    }
    // The buffer is the reply text at its full length; it is never shorter than the capacity the service may fill.
    QByteArray buffer = reply.toLocal8Bit();
    if (buffer.size() < static_cast<qsizetype>(capacity)) {
        buffer.append(QByteArray(static_cast<qsizetype>(capacity) - buffer.size(), ' '));
    }
    const std::int32_t result = context.send(commandBytes.constData(), buffer.data(), capacity, callbackWindow);
    reply = QString::fromLocal8Bit(buffer);
    return result;
}

std::int32_t SendMediaCommand(MediaContext& context, const QString& command, FixedText& reply,
                              std::uint32_t capacity, std::int32_t callbackWindow) {
    QString text = reply.text();
    const std::int32_t result = SendMediaCommand(context, command, text, capacity, callbackWindow);
    reply = text;
    return result;
}

QString serviceErrorText(const MediaContext& context, std::int32_t code) {
    const QString text = context.errorText ? context.errorText(code) : QString();
    return text.isEmpty() ? QStringLiteral("The media service reported error %1.").arg(code) : text;
}

}  // namespace sonabar
