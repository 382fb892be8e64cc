// File names carried as text keep every byte, whether or not it is UTF-8.
#include <gtest/gtest.h>

#include <QDir>

#include "text/FileNames.h"

namespace sonabar {
namespace {

TEST(FileNames, EveryByteComesBackAndTextStaysText) {
    struct Case {
        QByteArray bytes;
        bool text;        // UTF-8 throughout: the name is the text Qt reads from it
        qsizetype notText;  // bytes that are not part of a UTF-8 character
    };
    const Case cases[] = {
        {"plain song.mid", true, 0},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5.mid", true, 0},
        {"bad\xff\xfe.mid", false, 2},
        {"overlong \xc0\xaf", false, 2},
        {"cut \xe2\x82", false, 2},
        {"surrogate \xed\xa0\x80", false, 3},
        {"past the last point \xf4\x90\x80\x80", false, 4},
        {"quote \" line\nbreak \x1b", true, 0},
        {"\x80", false, 1},
        {"", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        const QString name = nameFromBytes(c.bytes);
        EXPECT_EQ(bytesOfName(name), c.bytes);
        EXPECT_EQ(name == QString::fromUtf8(c.bytes), c.text);
        // What is shown holds no lone surrogate: each byte that is not text is one U+FFFD, the rest is as Qt reads it.
        const QString shown = shownName(name);
        EXPECT_EQ(shown.count(QChar(QChar::ReplacementCharacter)), c.notText);
        EXPECT_EQ(QString(shown).remove(QChar(QChar::ReplacementCharacter)),
                  QString::fromUtf8(c.bytes).remove(QChar(QChar::ReplacementCharacter)));
    }
    // A lone surrogate that stands for no byte is written as U+FFFD.
    EXPECT_EQ(bytesOfName(QString(QChar(0xD800))), QByteArray("\xef\xbf\xbd"));
}

TEST(FileNames, AnAbsoluteNameIsCleanedAndKeepsItsBytes) {
    const QString odd = nameFromBytes("x\xff.mid");
    EXPECT_EQ(absoluteName(QStringLiteral("/a/./b/../") + odd), QStringLiteral("/a/") + odd);
    EXPECT_EQ(bytesOfName(absoluteName(odd)), bytesOfName(QDir::currentPath()) + "/x\xff.mid");
}

}  // namespace
}  // namespace sonabar
