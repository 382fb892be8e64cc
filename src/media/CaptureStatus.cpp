/*
 * Queries the capture device through SendMediaCommand for its mode, length and position, and
 * starts playback at a given millisecond. Each call stores the service's result in LastResult and
 * hands a failure text to report, which says nothing without a message sink. Numeric replies are
 * read with the NumberText helpers, so a reply that is no number becomes 0. WaveStatistics
 * switches the time format to milliseconds and then to bytes. WavePosition and WavePlayFrom
 * therefore set milliseconds again themselves before they rely on it.
 */
#include "media/CaptureStatus.h"

#include "media/NumberText.h"

namespace sonabar {

namespace {

// The capacity passed for every status reply; the position buffers below are blanked to this same
// length.
constexpr std::uint32_t kStatusCapacity = 255;

// The reply text of a command that wants none; the service gets no buffer with capacity 0.
QString noReply() { return QStringLiteral("0"); }

// Capacity 0 keeps the service from writing, so the "0" text is never changed.
void sendWithoutReply(MediaContext& context, const QString& command) {
    QString reply = noReply();
    context.state.LastResult = SendMediaCommand(context, command, reply, 0, 0);
}

// Unlike a bare LastResult test, this also needs a message sink, so a context without one runs
// silently.
void report(MediaContext& context, const QString& text) {
    if (context.state.LastResult != 0 && context.message) {
        context.message(text);
    }
}

std::uint32_t capacityOf(const QString& text) { return static_cast<std::uint32_t>(text.size()); }

}  // namespace

void WaveStatus(MediaContext& context) {
    RecorderState& state = context.state;
    state.StatusText = QString(FixedText::kLength, QLatin1Char(' '));
    state.LastResult =
        SendMediaCommand(context, QStringLiteral("status capture mode"), state.StatusText, kStatusCapacity, 0);
    report(context, QStringLiteral("Failure getting wave status..."));
    // The prefix is added even after a failed query, so the caption then shows "Sonabar: "
    // followed by the blanked reply.
    state.StatusText = QStringLiteral("Sonabar: ") + state.StatusText.text();
}

QString WaveStatistics(MediaContext& context) {
    RecorderState& state = context.state;

    sendWithoutReply(context, QStringLiteral("set capture time format ms"));
    report(context, QStringLiteral("Setting time format in milliseconds failed!"));

    // StatText is not blanked first: a failed query reads what the last one left, or 0 when that is no number.
    state.LastResult =
        SendMediaCommand(context, QStringLiteral("status capture length"), state.StatText, kStatusCapacity, 0);
    // A reply of "2500" gives 2500 / 1000.0 = 2.5, stored as "2.5"; leadingNumber then reads 2.5
    // back, and the label starts " 2.5 s".
    state.StatText = shortestDecimalText(replyInt32(state.StatText) / 1000.0);
    report(context, QStringLiteral("Finding length recording in milliseconds failed!"));
    const QString secondsText = signedNumberText(leadingNumber(state.StatText)) + QStringLiteral(" s");

    sendWithoutReply(context, QStringLiteral("set capture time format bytes"));
    report(context, QStringLiteral("Setting time format in bytes failed!"));

    state.LastResult =
        SendMediaCommand(context, QStringLiteral("status capture length"), state.StatText, kStatusCapacity, 0);
    report(context, QStringLiteral("Finding length recording in bytes failed!"));
    // The byte count is read whole rather than as a 32-bit number, so captures beyond 2 GB still show right.
    const QString caption = secondsText + QStringLiteral(" (") +
                            signedNumberText(replyNumber(state.StatText).value_or(0)) + QStringLiteral(" bytes)\r\n");

    state.LastResult =
        SendMediaCommand(context, QStringLiteral("status capture channels"), state.StatText, kStatusCapacity, 0);
    report(context, QStringLiteral("Finding number of channels failed!"));
    state.LastResult =
        SendMediaCommand(context, QStringLiteral("status capture bitspersample"), state.StatText, kStatusCapacity, 0);
    report(context, QStringLiteral("Finding resolution failed!"));
    state.LastResult =
        SendMediaCommand(context, QStringLiteral("status capture samplespersec"), state.StatText, kStatusCapacity, 0);
    report(context, QStringLiteral("Finding sample rate failed!"));

    return caption;
}

std::int32_t WavePosition(MediaContext& context) {
    RecorderState& state = context.state;
    // Both buffers are blanked to 255 characters, so the capacity given with each one matches its
    // real length.
    state.ReplyBuffer = QString(255, QLatin1Char(' '));
    state.PositionText = QString(255, QLatin1Char(' '));

    state.LastResult = SendMediaCommand(context, QStringLiteral("set capture time format ms"), state.ReplyBuffer,
                                        capacityOf(state.ReplyBuffer), 0);
    report(context, QStringLiteral("Setting format in milliseconds failed!"));

    state.LastResult =
        SendMediaCommand(context, QStringLiteral("status capture position"), state.PositionText, kStatusCapacity, 0);
    // A failed position query shows two boxes in turn, then still returns whatever the reply text
    // parses to.
    if (state.LastResult != 0 && context.message) {
        context.message(QStringLiteral("Finding position failed!"));
        context.message(QStringLiteral("Error in position"));
    }
    // "12345" followed by the NUL and blanks reads as 12345; a reply outside the 32-bit range also
    // gives 0.
    return replyInt32(state.PositionText);
}

void WavePlayFrom(MediaContext& context, std::int32_t Position) {
    RecorderState& state = context.state;
    // Position 1500 becomes "1500", so the service is sent "play capture from 1500" in the
    // milliseconds format set just below.
    state.PositionText = QString::number(Position);

    sendWithoutReply(context, QStringLiteral("set capture time format ms"));
    report(context, QStringLiteral("Setting format in milliseconds failed!"));

    // ReplyBuffer's capacity is its current size, as the last operation that blanked it left it.
    state.LastResult = SendMediaCommand(context, QStringLiteral("play capture from ") + state.PositionText,
                                        state.ReplyBuffer, capacityOf(state.ReplyBuffer), 0);
    report(context, QStringLiteral("Playing from indicated position failed!"));
    report(context, QStringLiteral("Play from position doesn't work...."));
}

}  // namespace sonabar
