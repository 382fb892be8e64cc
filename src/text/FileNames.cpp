/*
 * Turns file names between raw bytes and QString without losing any byte. nameFromBytes reads
 * well-formed UTF-8 through characterAt and keeps every other byte as a lone surrogate in
 * U+DC80..U+DCFF. bytesOfName undoes this: real characters go out through appendUtf8, and each
 * such surrogate goes back as its byte. shownName swaps lone surrogates for U+FFFD for display,
 * and absoluteName builds on the working folder's raw bytes.
 */
#include "text/FileNames.h"

#include <unistd.h>

#include <cerrno>

#include <QDir>
#include <vector>

namespace sonabar {

namespace {

// Byte 0x80 maps to U+DC80 and 0xFF to U+DCFF. A byte below 0x80 never needs one, since
// characterAt always accepts it as a character.
constexpr char16_t kFirstByteSurrogate = 0xDC80;
constexpr char16_t kLastByteSurrogate = 0xDCFF;

// The length of the well-formed UTF-8 character at bytes[i], 0 when there is none, and its code point.
int characterAt(const QByteArray& bytes, qsizetype i, char32_t& point) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    int extra = 0;
    if (c < 0x80) {
        point = c;
        return 1;
    }
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms;
    // leads 0xF5..0xFF fall to the refusal below.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        point = c & 0x07;
    } else {
        return 0;
    }
    // The last continuation byte must exist: a lead 0xE2 at the last-but-one byte has only one
    // byte after it, so the character is incomplete and 0 is returned.
    if (i + extra >= bytes.size()) {
        return 0;
    }
    for (int k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(bytes[i + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Worked example: E2 82 AC gives 0x2, then 0x2<<6|0x02 = 0x82, then 0x82<<6|0x2C = 0x20AC.
        point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and points past U+10FFFF are not UTF-8.
    if ((extra == 2 && point < 0x800) || (extra == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
        (point >= 0xD800 && point <= 0xDFFF)) {
        return 0;
    }
    return extra + 1;
}

void appendUtf8(QByteArray& out, char32_t point) {
    if (point < 0x80) {
        out.append(static_cast<char>(point));
    } else if (point < 0x800) {
        out.append(static_cast<char>(0xC0 | (point >> 6)));
        out.append(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.append(static_cast<char>(0xE0 | (point >> 12)));
        out.append(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.append(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.append(static_cast<char>(0xF0 | (point >> 18)));
        out.append(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.append(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.append(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

bool isByteSurrogate(char16_t unit) { return unit >= kFirstByteSurrogate && unit <= kLastByteSurrogate; }

}  // namespace

QString nameFromBytes(const QByteArray& bytes) {
    QString name;
    name.reserve(bytes.size());
    qsizetype i = 0;
    while (i < bytes.size()) {
        char32_t point = 0;
        const int length = characterAt(bytes, i, point);
        if (length == 0) {
            // Only the first byte becomes a surrogate and the scan resumes at the next byte. So E2
            // 82 41 becomes U+DCE2, U+DC82, "A", and bytesOfName restores all three bytes.
            name.append(QChar(static_cast<char16_t>(kFirstByteSurrogate + static_cast<unsigned char>(bytes[i]) - 0x80)));
            ++i;
            continue;
        }
        // A point above U+FFFF becomes a surrogate pair here, which bytesOfName joins again.
        name.append(QString::fromUcs4(&point, 1));
        i += length;
    }
    return name;
}

QByteArray bytesOfName(const QString& name) {
    QByteArray bytes;
    bytes.reserve(name.size());
    const qsizetype size = name.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t unit = name[i].unicode();
        // A well-formed pair is one character, written as four bytes, and its low half is consumed
        // with it.
        if (QChar::isHighSurrogate(unit) && i + 1 < size && QChar::isLowSurrogate(name[i + 1].unicode())) {
            appendUtf8(bytes, QChar::surrogateToUcs4(unit, name[i + 1].unicode()));
            ++i;
        } else if (isByteSurrogate(unit)) {
            bytes.append(static_cast<char>(unit - kFirstByteSurrogate + 0x80));
        } else if (QChar::isSurrogate(unit)) {
            appendUtf8(bytes, 0xFFFD);
        } else {
            appendUtf8(bytes, unit);
        }
    }
    return bytes;
}

QString shownName(const QString& name) {
    QString shown = name;
    for (qsizetype i = 0; i < shown.size(); ++i) {
        const char16_t unit = shown[i].unicode();
        // Step over the pair's low half so that the check below does not replace it.
        if (QChar::isHighSurrogate(unit) && i + 1 < shown.size() && QChar::isLowSurrogate(shown[i + 1].unicode())) {
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            shown[i] = QChar(QChar::ReplacementCharacter);
        }
    }
    return shown;
}

QString absoluteName(const QString& path) {
    if (path.startsWith(QLatin1Char('/'))) {
        return QDir::cleanPath(path);
    }
    // The working folder's own bytes: QDir::currentPath() would lose those that are not UTF-8.
    std::vector<char> folder(4096);
    // ERANGE means the buffer is too short, so it doubles (4096, 8192, …) until the folder fits.
    // Any other error falls back to Qt's path, which may lose bytes.
    while (getcwd(folder.data(), folder.size()) == nullptr) {
        if (errno != ERANGE) {
            return QDir::cleanPath(QDir::currentPath() + QLatin1Char('/') + path);
        }
        folder.resize(folder.size() * 2);
    }
    return QDir::cleanPath(nameFromBytes(QByteArray(folder.data())) + QLatin1Char('/') + path);
}

}  // namespace sonabar
