/*
 * Runs WaveStatistics, WaveStatus, WavePosition and WavePlayFrom against a scripted service whose
 * answers are queued per command text, so two identical queries can get different replies. A
 * Fixture ties a MediaContext to that service and collects shown messages in a QStringList. The
 * tests check the order of commands and the capacity passed with each. They also check the
 * RecorderState text fields the operations fill (StatText, StatusText, ReplyBuffer, PositionText),
 * the messages and LastResult. Several cases trace what a failed query leaves in a buffer that is
 * not blanked first.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "media/CaptureStatus.h"

namespace sonabar {
namespace {

// A stand-in for the media service: answers each command text with scripted replies and codes, in order (the last
// answer repeats), and records what it was sent. A reply of nullopt leaves the buffer untouched.
struct ScriptedService {
    // One scripted answer: a code, 0 by default, and an optional reply to write.
    struct Answer {
        std::int32_t code = 0;
        std::optional<std::string> reply;
    };
    struct Call {
        std::string command;
        std::uint32_t capacity;
    };

    // Queued answers per exact command text, used front first.
    std::map<std::string, std::deque<Answer>> script;
    std::vector<Call> calls;

    // Answers for the same command are given in the order they were added.
    void answer(const std::string& command, std::int32_t code, std::optional<std::string> reply = std::nullopt) {
        script[command].push_back({code, std::move(reply)});
    }

    // An unscripted command returns 0 and writes nothing. The front answer is popped only while
    // others remain, so the last one repeats for every later call.
    std::int32_t operator()(const char* command, char* reply, std::uint32_t capacity) {
        calls.push_back({command, capacity});
        auto found = script.find(command);
        if (found == script.end() || found->second.empty()) {
            return 0;
        }
        Answer answer = found->second.front();
        if (found->second.size() > 1) {
            found->second.pop_front();
        }
        // Commands sent with capacity 0 or no buffer get no reply even if one is scripted.
        if (answer.reply && capacity > 0 && reply != nullptr) {
            // Truncates to capacity - 1 so the NUL fits: a 300-character reply into capacity 255
            // becomes 254 characters and a NUL.
            const std::size_t length = std::min<std::size_t>(answer.reply->size(), capacity - 1);
            std::memcpy(reply, answer.reply->data(), length);
            reply[length] = '\0';
        }
        return answer.code;
    }

    // Just the command texts, for comparing order.
    std::vector<std::string> commands() const {
        std::vector<std::string> sent;
        for (const Call& call : calls) {
            sent.push_back(call.command);
        }
        return sent;
    }
};

// The members are set up in declaration order, so state, service and messages exist before
// context. The context's lambdas reach them through this.
struct Fixture {
    RecorderState state;
    ScriptedService service;
    QStringList messages;
    MediaContext context{state,
                         [this](const char* command, char* reply, std::uint32_t capacity, std::intptr_t) {
                             return service(command, reply, capacity);
                         },
                         [this](const QString& text) { messages << text; }};

    // Two "status capture length" queries in a row answer first in milliseconds, then in bytes.
    void lengths(std::optional<std::string> ms, std::optional<std::string> bytes, std::int32_t msCode = 0,
                 std::int32_t bytesCode = 0) {
        // Queued first, so the first "status capture length" after switching to milliseconds gets
        // ms.
        service.answer("status capture length", msCode, std::move(ms));
        service.answer("status capture length", bytesCode, std::move(bytes));
    }
};

struct LengthCase {
    const char* ms;
    const char* bytes;
    const char* label;
};

// Seconds are the millisecond reply / 1000 in shortest decimal form, and bytes are the second
// reply. Each number is preceded by its sign position, a blank when not negative: "2500" and
// "441000" give " 2.5 s ( 441000 bytes)".
TEST(WaveStatistics, LabelShowsSecondsAndBytesWithTheirSignPositions) {
    const LengthCase cases[] = {
        {"2500", "441000", " 2.5 s ( 441000 bytes)\r\n"},
        {"0", "0", " 0 s ( 0 bytes)\r\n"},
        {"1250", "220500", " 1.25 s ( 220500 bytes)\r\n"},
        {"500", "88200", " 0.5 s ( 88200 bytes)\r\n"},
        {"3000", "529200", " 3 s ( 529200 bytes)\r\n"},
        // Beyond 2 GB the byte count still shows whole.
        {"14000000", "2469600000", " 14000 s ( 2469600000 bytes)\r\n"},
    };
    for (const LengthCase& c : cases) {
        Fixture f;
        f.lengths(c.ms, c.bytes);
        // Checks that successful queries show no messages.
        EXPECT_EQ(WaveStatistics(f.context), QString::fromLatin1(c.label)) << c.ms;
        EXPECT_TRUE(f.messages.isEmpty());
    }
}

// The two "set" commands pass capacity 0 because they need no reply, while each status query
// passes 255.
TEST(WaveStatistics, SendsItsSevenCommandsInOrderAndLeavesTheFormatInBytes) {
    Fixture f;
    f.lengths("2500", "441000");
    WaveStatistics(f.context);
    const std::vector<std::string> expected = {
        "set capture time format ms",   "status capture length",   "set capture time format bytes",
        "status capture length",        "status capture channels", "status capture bitspersample",
        "status capture samplespersec",
    };
    EXPECT_EQ(f.service.commands(), expected);
    const std::vector<std::uint32_t> capacities = {0, 255, 0, 255, 255, 255, 255};
    for (std::size_t i = 0; i < capacities.size(); ++i) {
        EXPECT_EQ(f.service.calls[i].capacity, capacities[i]) << f.service.calls[i].command;
    }
    // The last time format set is bytes; the ms queries of the other operations set ms themselves.
    const auto lastFormat = std::find_if(f.service.calls.rbegin(), f.service.calls.rend(), [](const auto& call) {
        return call.command.rfind("set capture time format", 0) == 0;
    });
    EXPECT_EQ(lastFormat->command, "set capture time format bytes");
}

TEST(WaveStatistics, EachFailureShowsItsMessageAndTheRestStillRuns) {
    struct FailCase {
        const char* command;
        const char* message;
    };
    const FailCase cases[] = {
        {"set capture time format ms", "Setting time format in milliseconds failed!"},
        {"set capture time format bytes", "Setting time format in bytes failed!"},
        {"status capture channels", "Finding number of channels failed!"},
        {"status capture bitspersample", "Finding resolution failed!"},
        {"status capture samplespersec", "Finding sample rate failed!"},
    };
    for (const FailCase& c : cases) {
        Fixture f;
        f.lengths("2500", "441000");
        // The failing command has no other answer queued, so its single 263 answer is the one
        // used.
        f.service.answer(c.command, 263);
        // The length queries still succeed, so the label is unchanged and all seven commands are
        // still sent.
        EXPECT_EQ(WaveStatistics(f.context), QStringLiteral(" 2.5 s ( 441000 bytes)\r\n")) << c.command;
        EXPECT_EQ(f.messages, QStringList{QString::fromLatin1(c.message)});
        EXPECT_EQ(f.service.calls.size(), 7u);
    }
}

// Both length queries fail and write nothing, so what StatText held before reads as 0 seconds and
// 0 bytes.
TEST(WaveStatistics, LengthFailuresReportAndTheLabelShowsZeroWhenNothingReadsAsANumber) {
    Fixture f;
    // With no capture device at all the service writes nothing; StatText holds its untouched start content.
    f.lengths(std::nullopt, std::nullopt, 263, 263);
    EXPECT_EQ(WaveStatistics(f.context), QStringLiteral(" 0 s ( 0 bytes)\r\n"));
    EXPECT_EQ(f.messages, (QStringList{QStringLiteral("Finding length recording in milliseconds failed!"),
                                       QStringLiteral("Finding length recording in bytes failed!")}));
    EXPECT_EQ(f.state.LastResult, 0);  // the last query, the sample rate, worked
}

TEST(WaveStatistics, AFailedQueryReadsWhatTheLastOneLeftInStatText) {
    Fixture f;
    // StatText is not blanked: after a sample rate reply, a failed length query that writes nothing reads 44100 ms.
    f.state.StatText = QString::fromLatin1("44100\0", 6);
    // Only the millisecond query fails; the byte query succeeds with "0".
    f.lengths(std::nullopt, "0", 263, 0);
    EXPECT_EQ(WaveStatistics(f.context), QStringLiteral(" 44.1 s ( 0 bytes)\r\n"));
    // A failed query that writes an empty reply reads 0.
    Fixture g;
    // Here both fail but still write an empty reply, and an empty reply reads as 0.
    g.lengths("", "", 263, 263);
    EXPECT_EQ(WaveStatistics(g.context), QStringLiteral(" 0 s ( 0 bytes)\r\n"));
}

TEST(WaveStatistics, MillisecondsFailureIsReportedAfterStatTextHoldsTheSeconds) {
    Fixture f;
    f.lengths("1500", "264600", 263, 0);
    // Each message is tagged with StatText as it stands at that moment. The 1500 ms reply must
    // already show as seconds, 1.5, when the failure message appears.
    f.context.message = [&f](const QString& text) {
        f.messages << text + QStringLiteral(" | ") + f.state.StatText.text().trimmed();
    };
    WaveStatistics(f.context);
    ASSERT_FALSE(f.messages.isEmpty());
    EXPECT_EQ(f.messages.first(), QStringLiteral("Finding length recording in milliseconds failed! | 1.5"));
}

// StatusText is fixed at 255 characters. "Sonabar: " (9) + "recording" (9) + NUL (1) fills the
// first 19, and the other 236 stay blanks.
TEST(WaveStatus, StatusTextBeginsWithTheProgramNameAndTheMode) {
    Fixture f;
    f.service.answer("status capture mode", 0, "recording");
    WaveStatus(f.context);
    const QString& status = f.state.StatusText.text();
    EXPECT_EQ(status.size(), 255);
    EXPECT_TRUE(status.startsWith(QString::fromLatin1("Sonabar: recording\0", 19)));
    EXPECT_EQ(status.mid(19), QString(255 - 19, QLatin1Char(' ')));
    EXPECT_EQ(f.service.calls.at(0).capacity, 255u);
    EXPECT_TRUE(f.messages.isEmpty());
}

TEST(WaveStatus, FailedQueryShowsItsMessageAndStillPrefixesTheName) {
    // Tests both a reply that writes nothing and one that writes an empty text; neither may leave
    // the old mode in place.
    for (const std::optional<std::string>& reply : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        Fixture f;
        f.state.StatusText = QStringLiteral("Sonabar: stopped");  // a stale mode must not survive
        f.service.answer("status capture mode", 263, reply);
        WaveStatus(f.context);
        EXPECT_EQ(f.messages, QStringList{QStringLiteral("Failure getting wave status...")});
        EXPECT_TRUE(f.state.StatusText.text().startsWith(QStringLiteral("Sonabar: ")));
        EXPECT_FALSE(f.state.StatusText.text().contains(QStringLiteral("stopped")));
        EXPECT_EQ(f.state.StatusText.text().size(), 255);
        EXPECT_EQ(f.state.LastResult, 263);
    }
}

// WavePosition shrinks a 260-character ReplyBuffer back to 255 and passes 255 with both its
// commands.
TEST(WavePosition, ReadsThePositionInMillisecondsAndLeavesTheReplyBufferAt255) {
    Fixture f;
    f.state.ReplyBuffer = QString(260, QLatin1Char(' '));
    f.service.answer("status capture position", 0, "1500");
    EXPECT_EQ(WavePosition(f.context), 1500);
    EXPECT_EQ(f.service.commands(),
              (std::vector<std::string>{"set capture time format ms", "status capture position"}));
    EXPECT_EQ(f.service.calls.at(0).capacity, 255u);
    EXPECT_EQ(f.service.calls.at(1).capacity, 255u);
    EXPECT_EQ(f.state.ReplyBuffer.size(), 255);
    EXPECT_TRUE(f.messages.isEmpty());
}

// A failing set and a failing query give three messages. A position read from a reply the service
// did not write comes out as 0.
TEST(WavePosition, FailuresShowTheirMessagesAndAFailedQueryReadsZero) {
    Fixture f;
    f.service.answer("set capture time format ms", 263);
    f.service.answer("status capture position", 263);
    EXPECT_EQ(WavePosition(f.context), 0);
    EXPECT_EQ(f.messages,
              (QStringList{QStringLiteral("Setting format in milliseconds failed!"),
                           QStringLiteral("Finding position failed!"), QStringLiteral("Error in position")}));
}

// Unlike WavePosition, the set here passes capacity 0, and the play passes the ReplyBuffer's
// current length, 260. The position is also kept as text in PositionText.
TEST(WavePlayFrom, SetsMillisecondsThenPlaysFromThePosition) {
    Fixture f;
    f.state.ReplyBuffer = QString(260, QLatin1Char(' '));
    WavePlayFrom(f.context, 1500);
    EXPECT_EQ(f.service.commands(), (std::vector<std::string>{"set capture time format ms", "play capture from 1500"}));
    EXPECT_EQ(f.service.calls.at(0).capacity, 0u);
    EXPECT_EQ(f.service.calls.at(1).capacity, 260u);
    EXPECT_EQ(f.state.PositionText, QStringLiteral("1500"));
    EXPECT_TRUE(f.messages.isEmpty());

    Fixture g;
    g.state.ReplyBuffer = QString(255, QLatin1Char(' '));
    // A negative position is sent as it is, and the capacity follows the buffer's length, 255
    // here.
    WavePlayFrom(g.context, -20);
    EXPECT_EQ(g.service.calls.at(1).command, "play capture from -20");
    EXPECT_EQ(g.service.calls.at(1).capacity, 255u);
}

// The failing set gives its own message, and the failing play gives two. LastResult holds 275
// because the play is the last command.
TEST(WavePlayFrom, FailedPlayShowsTwoMessages) {
    Fixture f;
    f.state.ReplyBuffer = QString(260, QLatin1Char(' '));
    f.service.answer("set capture time format ms", 263);
    f.service.answer("play capture from 0", 275);
    WavePlayFrom(f.context, 0);
    EXPECT_EQ(f.messages, (QStringList{QStringLiteral("Setting format in milliseconds failed!"),
                                       QStringLiteral("Playing from indicated position failed!"),
                                       QStringLiteral("Play from position doesn't work....")}));
    EXPECT_EQ(f.state.LastResult, 275);
}

}  // namespace
}  // namespace sonabar
