// The media control service's one entry: a command text in, a reply text and a 32-bit result code out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sonabar::mci {

// Carries out `command` on the process's media control service and returns 0 on success, else an error code.
// The reply is written at the start of `reply` and ended by a NUL, never more than `capacity` characters with the
// NUL; the rest of the buffer keeps what it held. With `capacity` 0 nothing is written (`reply` may be null).
// A reply that does not fit gives an error, never a cut reply. `callbackWindow` is accepted and not used.
std::int32_t sendString(const char* command, char* reply, std::uint32_t capacity, std::intptr_t callbackWindow);

// A sentence that tells the user what the error code means; "" for 0.
std::string errorText(std::int32_t code);

// errorText() for the failure of `command`; where the error is about a file the command names (a SoundFont that
// is refused), the sentence names that file.
std::string errorText(std::int32_t code, std::string_view command);

// errorText() of `code` (for `command`, when given) with what the device said about the failure, when the last command this thread sent failed
// with `code` and its device said more: "The file's contents are not in a form this device can play (track 3 ends
// early at byte 5120)."
std::string errorTextWithDetail(std::int32_t code, std::string_view command = {});

// Kept by the service for errorTextWithDetail(): the failure `code` of the command running now on this thread, and
// what its device said about it ("" clears it).
void setErrorDetail(std::int32_t code, std::string detail);
// As setErrorDetail(), with a whole sentence that errorTextWithDetail() gives instead of the code's own text, where
// the code's text would say the same thing less exactly (a SoundFont named, where and why it cannot be used).
void setErrorSentence(std::int32_t code, std::string sentence);

}  // namespace sonabar::mci
