#include "side/Credit.h"

#include <array>
#include <cstdint>

namespace sonabar {

namespace {

// The credit, scrambled, in two pieces so that neither is a readable string in the program file.
constexpr std::array<std::uint8_t, 53> kCreditFront = {
    0x52, 0x6D, 0x6D, 0x65, 0x67, 0x67, 0x75, 0x28, 0x7B, 0x6F, 0x68, 0x63, 0x7F, 0x6A, 0x7C, 0x30, 0x5C, 0x5B,
    0x57, 0x5D, 0x35, 0x65, 0x78, 0x76, 0x7E, 0x69, 0x3B, 0x7D, 0x6E, 0x3E, 0x48, 0x61, 0x77, 0x67, 0x03, 0x42,
    0x4C, 0x4A, 0x42, 0x5B, 0x07, 0x0A, 0x82, 0x0C, 0x79, 0x46, 0x4A, 0x10, 0x62, 0x5D, 0x5D, 0x55, 0x57,
};
constexpr std::array<std::uint8_t, 54> kCreditBack = {
    0x57, 0x45, 0x18, 0x5D, 0x5F, 0x4D, 0x59, 0x51, 0x51, 0x4F, 0x25, 0x33, 0x31, 0x6F, 0x64, 0x32, 0x2E, 0x28,
    0x68, 0x3E, 0x38, 0x24, 0x38, 0x28, 0x6E, 0x26, 0x24, 0x71, 0x33, 0x20, 0x74, 0x34, 0x76, 0x27, 0x2A, 0x36,
    0x3D, 0x29, 0x3D, 0x30, 0x7E, 0x30, 0x06, 0x41, 0x16, 0x0B, 0x01, 0x0C, 0x14, 0x47, 0x07, 0x1E, 0x04, 0x45,
};

// FNV-1a over the scrambled credit's codes, taken when the credit was scrambled.
constexpr std::uint32_t kCreditChecksum = 0x58A08B6Du;

std::uint32_t checksumOf(const QString& text) {
    std::uint32_t hash = 0x811C9DC5u;
    for (QChar character : text) {
        // Both bytes of each UTF-16 unit, so that a character above Latin-1 cannot pass for its low byte.
        hash = (hash ^ (character.unicode() & 0xFFu)) * 0x01000193u;
        if (character.unicode() > 0xFFu) {
            hash = (hash ^ (character.unicode() >> 8)) * 0x01000193u;
        }
    }
    return hash;
}

}  // namespace

QString CreditTag() {
    QString tag;
    tag.reserve(static_cast<qsizetype>(kCreditFront.size() + kCreditBack.size()));
    for (std::uint8_t code : kCreditFront) {
        tag.append(QChar(code));
    }
    for (std::uint8_t code : kCreditBack) {
        tag.append(QChar(code));
    }
    return tag;
}

QString DecodeCredit(const QString& tag, const MessageSink& showMessage) {
    if (tag.size() != static_cast<qsizetype>(kCreditFront.size() + kCreditBack.size()) ||
        checksumOf(tag) != kCreditChecksum) {
        showMessage(QString::fromLatin1(kDamagedCreditMessage));
        return QStringLiteral("Sonabar");
    }
    return DescrambleCredit(tag, showMessage);
}

QString DescrambleCredit(const QString& tag, const MessageSink& showMessage) {
    QString aboutText(tag.size(), QLatin1Char(' '));
    for (qsizetype index = 0; index < tag.size(); ++index) {
        const unsigned position = static_cast<unsigned>(index) + 1;
        const unsigned code = tag.at(index).unicode();
        // XOR with the position is its own inverse, so the one Latin-1 code c with c XOR position == code is
        // code XOR position itself, when that lies in 0..255.
        const unsigned plain = code ^ position;
        if (plain <= 0xFFu) {
            aboutText[index] = QChar(static_cast<char16_t>(plain));
        } else {
            showMessage(QStringLiteral("Saknar ") + QString::number(code) + QLatin1Char(' ') + tag.at(index));
        }
    }
    return aboutText;
}

}  // namespace sonabar
