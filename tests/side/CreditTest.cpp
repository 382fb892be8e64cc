/*
 * Checks the credit tag, which is stored scrambled, and the two ways it is read back. DecodeCredit
 * must give the credit text, or the program name plus exactly one message when the tag is damaged.
 * DescrambleCredit undoes an XOR with each character's 1-based position and sends one "Saknar"
 * message for each character it cannot turn back. The local scramble helper applies the same XOR,
 * so tests can build their own tags and check the round trip. Recorder gathers whatever either
 * function sends to its MessageSink.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "side/Credit.h"

namespace sonabar {
namespace {

// Scrambles `plain` the way the Tag holds it; positions count from 1.
QString scramble(const QString& plain) {
    QString tag = plain;
    for (qsizetype index = 0; index < tag.size(); ++index) {
        // For example, 'a' (97) at index 0 is XORed with 1 and becomes 96; applying the same step
        // again gives 97 back.
        tag[index] = QChar(static_cast<char16_t>(plain.at(index).unicode() ^ (index + 1)));
    }
    return tag;
}

struct Recorder {
    QStringList texts;
    // The lambda captures this, so the Recorder must outlive every call made through the sink it
    // hands out.
    MessageSink sink() {
        return [this](const QString& text) { texts.append(text); };
    }
};

TEST(Credit, TagHoldsOnlyLatin1CodesAndDecodesToThePlainCreditEveryTime) {
    const QString tag = CreditTag();
    ASSERT_FALSE(tag.isEmpty());
    // Fewer than 255 characters keep every position inside the range where descrambling can
    // succeed.
    ASSERT_LT(tag.size(), 255);
    for (QChar character : tag) {
        EXPECT_LE(character.unicode(), 0xFF);
    }
    EXPECT_FALSE(tag.contains(QStringLiteral("Sonabar")));  // stored scrambled, not readable

    Recorder messages;
    const QString first = DecodeCredit(tag, messages.sink());
    const QString second = DecodeCredit(tag, messages.sink());
    // Decoding the same tag twice must send no message at all; the stream output shows any that
    // arrive.
    EXPECT_TRUE(messages.texts.isEmpty()) << messages.texts.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(first, QStringLiteral("Sonabar records MIDI songs, and what the computer plays, as WAVE, FLAC, Ogg "
                                    "Vorbis, Opus or MP3 files. \u00A9 The Sonabar developers, who wrote it as a "
                                    "program of their own."));
    EXPECT_EQ(second, first);
    // Scrambling the decoded text gives the tag back exactly, so decoding is the inverse of the
    // helper's scheme.
    EXPECT_EQ(scramble(first), tag);
}

TEST(Credit, DescramblingGivesOneSaknarMessagePerCharacterItCannotTurnBack) {
    // Positions 1..255 descramble; from 256 on no Latin-1 code XOR the position stays below 256.
    QString plain;
    for (int position = 1; position <= 255; ++position) {
        // Letters only reach code 122, and 122 XOR any position up to 255 stays within 0..255.
        plain.append(QChar(static_cast<char16_t>('a' + position % 26)));
    }
    QString tag = scramble(plain);
    // At position 256, 65 XOR 256 gives 321, which is out of range; the message names the tag's
    // code and character, not the position.
    tag.append(QString(45, QLatin1Char('A')));  // positions 256 .. 300, code 65

    Recorder messages;
    const QString aboutText = DescrambleCredit(tag, messages.sink());

    ASSERT_EQ(aboutText.size(), 300);
    EXPECT_EQ(aboutText.left(255), plain);
    // Each character that cannot be turned back becomes a space, so the length stays at 300.
    EXPECT_EQ(aboutText.mid(255), QString(45, QLatin1Char(' ')));
    ASSERT_EQ(messages.texts.size(), 45);
    EXPECT_EQ(messages.texts.last(), QStringLiteral("Saknar 65 A"));  // the one at position 300
    EXPECT_EQ(messages.texts.count(QStringLiteral("Saknar 65 A")), 45);
}

TEST(Credit, DescramblingEdgesOfTheLatin1Range) {
    struct Case {
        const char* name;
        QString tag;
        QString aboutText;
        QStringList messages;
    };
    // 254 characters, so the next character appended lands at position 255.
    const QString upTo254 = scramble(QString(254, QLatin1Char('x')));
    // In the wide case, Ω (937) at position 3 fails and is reported, while 'd' XOR 4 at position 4
    // still decodes to 'd'. In the past-range case, code 0 at position 255 decodes to 255, and 255
    // at position 256 gives 511.
    const Case cases[] = {
        // A character above code 255 cannot be descrambled anywhere; the rest of the line still is.
        {"wide character",
         scramble(QStringLiteral("ab")) + QChar(0x03A9) + QChar('d' ^ 4),
         QStringLiteral("ab d"),
         {QStringLiteral("Saknar 937 \u03A9")}},
        // Code 255 at position 255 is plain code 0, still in range.
        {"last position", upTo254 + QChar(0xFF), QString(254, QLatin1Char('x')) + QChar(0), {}},
        // Code 255 at position 256 gives 511: out of range.
        {"first position past the range",
         upTo254 + QChar(0xFF ^ 255) + QChar(0xFF),
         QString(254, QLatin1Char('x')) + QChar(0xFF) + QLatin1Char(' '),
         {QStringLiteral("Saknar 255 \u00FF")}},
        {"empty", QString(), QString(), {}},
    };
    for (const Case& c : cases) {
        Recorder messages;
        EXPECT_EQ(DescrambleCredit(c.tag, messages.sink()), c.aboutText) << c.name;
        EXPECT_EQ(messages.texts, c.messages) << c.name;
    }
}

TEST(Credit, DamagedTagGivesOneMessageAndTheProgramNameInstead) {
    const QString tag = CreditTag();
    QString changed = tag;
    changed[10] = QChar(changed.at(10).unicode() ^ 0x01);
    QString swapped = tag;
    std::swap(swapped[3], swapped[4]);
    QString widened = tag;
    // Setting bit 8 keeps the low byte, so only a check of the full code tells this tag apart from
    // the real one.
    widened[0] = QChar(static_cast<char16_t>(widened.at(0).unicode() | 0x0100));  // same low byte

    // Covers an altered, a swapped, a widened, a shortened and a lengthened tag, an empty tag, and
    // one running well past position 255.
    const QString damaged[] = {changed,
                               swapped,
                               widened,
                               tag.left(tag.size() - 1),
                               tag + QLatin1Char('A'),
                               QString(),
                               tag + QString(300, QLatin1Char('A'))};
    for (const QString& bad : damaged) {
        Recorder messages;
        // The size in the failure output tells which of the damaged tags failed.
        EXPECT_EQ(DecodeCredit(bad, messages.sink()), QStringLiteral("Sonabar")) << bad.size();
        EXPECT_EQ(messages.texts, QStringList{QString::fromLatin1(kDamagedCreditMessage)}) << bad.size();
    }
}

}  // namespace
}  // namespace sonabar
