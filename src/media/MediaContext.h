// What the window's media operations work with: the state record, the one send function and the message sink.
#pragma once

#include "media/RecorderState.h"

#include <QString>
#include <cstdint>
#include <functional>

namespace sonabar {

// The media control service's entry: command text, reply buffer, capacity, callback window; 0 is success.
using MediaSend = std::function<std::int32_t(const char* command, char* reply, std::uint32_t capacity,
                                             std::intptr_t callbackWindow)>;

// Where the window's messages go: a modal box in the program, a recorder in tests.
using MessageSink = std::function<void(const QString& text)>;

// The service's sentence for a result code, as the user is to read it.
using MediaErrorText = std::function<QString(std::int32_t code)>;

struct MediaContext {
    RecorderState& state;
    MediaSend send;
    MessageSink message;
    MediaErrorText errorText = {};
};

// The service's sentence for `code`; a context without an error-text function still names the code.
QString serviceErrorText(const MediaContext& context, std::int32_t code);

// Sends `command` with `reply` as the reply text and returns the service's result code. The reply travels as 8-bit
// text of `capacity` bytes; afterwards the whole buffer comes back into `reply`: the reply, its NUL, and behind it
// what the buffer held before. With capacity 0 the reply text is not touched (callers pass "0").
std::int32_t SendMediaCommand(MediaContext& context, const QString& command, QString& reply, std::uint32_t capacity,
                              std::int32_t callbackWindow);
std::int32_t SendMediaCommand(MediaContext& context, const QString& command, FixedText& reply,
                              std::uint32_t capacity, std::int32_t callbackWindow);

}  // namespace sonabar
