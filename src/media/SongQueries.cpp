/*
 * Sends three queries of the song device. The length query blanks MidiReply, and the position
 * query reuses it without blanking it again, so the position query reads whatever the length query
 * left there. Both return the reply's leading number. The mode query reads into a buffer of its
 * own and sends no callback window.
 */
#include "media/SongQueries.h"

#include "media/NumberText.h"

namespace sonabar {

namespace {

constexpr std::uint32_t kSongReplyLength = 128;
constexpr std::uint32_t kModeReplyLength = 30;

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
    // Only the first seven characters are compared, so any mode word that begins with "playing"
    // counts as playing.
    if (mode.left(7) == QLatin1String("playing")) {
        playing = kTrue;
    }
    return playing;
}

}  // namespace sonabar
