#include "media/SongQueries.h"

#include "media/NumberText.h"

namespace sonabar {

namespace {

constexpr std::uint32_t kSongReplyLength = 128;
constexpr std::uint32_t kModeReplyLength = 30;

// Sends "Status <alias> <item>" and returns the reply up to its first NUL, or "" without sending while no alias
// is set. A reply text without a NUL is taken whole.
QString deviceStatus(MediaContext& context, const QString& item) {
    if (context.state.DeviceAlias.isEmpty()) {
        return {};
    }
    FixedText reply;  // starts as 255 NULs
    SendMediaCommand(context, QStringLiteral("Status ") + context.state.DeviceAlias + QLatin1Char(' ') + item, reply,
                     FixedText::kLength, 0);
    const QString& text = reply.text();
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? text : text.left(nul);
}

}  // namespace

double querySongLength(MediaContext& context) {
    RecorderState& state = context.state;
    state.MidiReply = QString(kSongReplyLength, QLatin1Char(' '));
    SendMediaCommand(context, QStringLiteral("status midi length"), state.MidiReply, kSongReplyLength,
                     state.CallbackWindow);
    return leadingNumber(state.MidiReply);
}

double querySongPosition(MediaContext& context) {
    RecorderState& state = context.state;
    state.LastResult = SendMediaCommand(context, QStringLiteral("status midi position"), state.MidiReply,
                                        kSongReplyLength, state.CallbackWindow);
    return leadingNumber(state.MidiReply);
}

Flag CheckIfPlaying(MediaContext& context) {
    Flag playing = kFalse;
    QString mode(kModeReplyLength, QChar(u'\0'));
    SendMediaCommand(context, QStringLiteral("status midi mode"), mode, kModeReplyLength, 0);
    if (mode.left(7) == QLatin1String("playing")) {
        playing = kTrue;
    }
    return playing;
}

float DeviceLength(MediaContext& context) {
    return static_cast<float>(leadingNumber(deviceStatus(context, QStringLiteral("length"))));
}

float DevicePosition(MediaContext& context) {
    return static_cast<float>(leadingNumber(deviceStatus(context, QStringLiteral("position"))));
}

QString DeviceMode(MediaContext& context) { return deviceStatus(context, QStringLiteral("mode")); }

}  // namespace sonabar
