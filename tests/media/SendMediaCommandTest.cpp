/*
 * Tests SendMediaCommand, which hands a command text and a reply buffer of the given capacity to
 * the context's service, copies the reply back into the caller's text, and returns the service's
 * code. The tests show that the text keeps its full length, with what it held behind the reply
 * left in place. With capacity 0 no buffer is passed and the text is left alone. A fixed-length
 * text such as StatusText keeps its 255 characters.
 */
#include "media/MediaContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace sonabar {
namespace {

// The service writes six characters, and the other 122 blanks of the 128-character text stay as
// they were.
TEST(SendMediaCommand, ReplyBufferComesBackWholeWithWhatItHeldBehindTheReply) {
    RecorderState state;
    std::string seenCommand;
    std::uint32_t seenCapacity = 99;
    MediaContext context{state,
                         [&](const char* command, char* reply, std::uint32_t capacity, std::intptr_t) {
                             seenCommand = command;
                             seenCapacity = capacity;
                             std::memcpy(reply, "95000", 6);  // digits and their NUL
                             return 0;
                         },
                         {}};
    QString reply(128, QLatin1Char(' '));
    // The capacity passed matches the text's length, and the service's code comes back as the
    // result.
    EXPECT_EQ(SendMediaCommand(context, QStringLiteral("status midi length"), reply, 128, 0), 0);
    EXPECT_EQ(seenCommand, "status midi length");
    EXPECT_EQ(seenCapacity, 128u);
    ASSERT_EQ(reply.size(), 128);
    EXPECT_EQ(reply.left(6), QString::fromLatin1("95000\0", 6));
    EXPECT_EQ(reply.mid(6), QString(122, QLatin1Char(' ')));
}

// Capacity 0 must reach the service as a null buffer with capacity 0. Its code, 263 here, is
// returned unchanged.
TEST(SendMediaCommand, NoReplyWantedPassesNoBufferAndLeavesTheTextAlone) {
    RecorderState state;
    bool gotNull = false;
    MediaContext context{state,
                         [&](const char*, char* reply, std::uint32_t capacity, std::intptr_t) {
                             gotNull = reply == nullptr && capacity == 0;
                             return 263;
                         },
                         {}};
    QString reply = QStringLiteral("0");
    EXPECT_EQ(SendMediaCommand(context, QStringLiteral("set capture time format ms"), reply, 0, 0), 263);
    EXPECT_TRUE(gotNull);
    EXPECT_EQ(reply, QStringLiteral("0"));
}

// StatusText is read through text(), and writing a reply into it must not change its length.
TEST(SendMediaCommand, FixedTextKeepsItsLength) {
    RecorderState state;
    MediaContext context{state,
                         [](const char*, char* reply, std::uint32_t, std::intptr_t) {
                             std::memcpy(reply, "recording", 10);
                             return 0;
                         },
                         {}};
    state.StatusText = QString(255, QLatin1Char(' '));
    SendMediaCommand(context, QStringLiteral("status capture mode"), state.StatusText, 255, 0);
    EXPECT_EQ(state.StatusText.text().size(), 255);
    EXPECT_TRUE(state.StatusText.text().startsWith(QString::fromLatin1("recording\0", 10)));
}

}  // namespace
}  // namespace sonabar
