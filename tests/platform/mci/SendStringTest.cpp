// The send entry's buffer contract, on the process's own service.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mci/ErrorCodes.h"
#include "platform/mci/MediaControl.h"

namespace sonabar::mci {
namespace {

// sendString talks to the process's one service, so each test opens its own "buffer" device and
// TearDown closes every device. A null buffer with capacity 0 is accepted here.
class SendString : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sendString("open new type waveaudio alias buffer", nullptr, 0, 0), kOk); }
    void TearDown() override { sendString("close all", nullptr, 0, 0); }
};

TEST_F(SendString, ReplyAndNulAtTheStartAndTheRestUntouched) {
    char buffer[16];
    std::memset(buffer, 'X', sizeof buffer);
    ASSERT_EQ(sendString("status buffer mode", buffer, 12, 0), kOk);
    // "stopped" plus its NUL takes 8 of the 12 bytes allowed; the bytes after the NUL, including
    // those still within the capacity, stay 'X'.
    EXPECT_EQ(std::string(buffer, 16), std::string("stopped\0XXXXXXXX", 16));
}

TEST_F(SendString, ReplyThatDoesNotFitIsAnErrorNotACut) {
    struct Case {
        std::uint32_t capacity;
        std::int32_t code;
        std::string buffer;
    };
    // "stopped" needs 8 bytes with its NUL. At 8 it fits; at 7 or 1 only a NUL at the start is
    // written; at 0 nothing is written and the call succeeds.
    const Case cases[] = {
        {8, kOk, std::string("stopped\0XX", 10)},
        {7, kReplyTooLong, std::string("\0XXXXXXXXX", 10)},
        {1, kReplyTooLong, std::string("\0XXXXXXXXX", 10)},
        {0, kOk, "XXXXXXXXXX"},
    };
    for (const Case& c : cases) {
        char buffer[10];
        std::memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(sendString("status buffer mode", buffer, c.capacity, 0), c.code) << c.capacity;
        EXPECT_EQ(std::string(buffer, 10), c.buffer) << c.capacity;
    }
}

TEST_F(SendString, ErrorsWriteAnEmptyReplyAndBadArgumentsAreRefused) {
    char buffer[6] = {'X', 'X', 'X', 'X', 'X', 'X'};
    EXPECT_EQ(sendString("status nosuch mode", buffer, 6, 0), kUnknownDevice);
    // A failed command leaves an empty reply, meaning a NUL in the first byte only.
    EXPECT_EQ(std::string(buffer, 6), std::string("\0XXXXX", 6));
    EXPECT_EQ(sendString(nullptr, buffer, 6, 0), kEmptyCommand);
    EXPECT_EQ(sendString("status buffer mode", nullptr, 6, 0), kNoReplyBuffer);
    // The callback window is accepted and changes nothing.
    EXPECT_EQ(sendString("status buffer mode notify", buffer, 6, 12345), kReplyTooLong);
}

TEST_F(SendString, ProcessServiceUsesTheCardTheEnvironmentNames) {
    char buffer[64];
    ASSERT_EQ(sendString("info buffer product", buffer, sizeof buffer, 0), kOk);
    EXPECT_STREQ(buffer, "Sonabar virtual sound card");
}

}  // namespace
}  // namespace sonabar::mci
