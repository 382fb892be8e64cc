// File names as the system keeps them, bytes that need not be UTF-8, carried in a QString without loss.
#pragma once

#include <QByteArray>
#include <QString>

namespace sonabar {

// A file name's bytes as text: UTF-8 is read as such, and each byte that is not part of a UTF-8 character stands
// as the lone surrogate U+DC80 + (byte - 0x80), which no UTF-8 text can hold, so that bytesOfName() gives the same
// bytes back. QFile::decodeName() would turn such bytes into U+FFFD and lose the file.
QString nameFromBytes(const QByteArray& bytes);

// The bytes of a name made by nameFromBytes() (or of any text): UTF-8, with each lone surrogate from
// U+DC80 to U+DCFF written as the byte it stands for, and any other lone surrogate as U+FFFD.
QByteArray bytesOfName(const QString& name);

// The name for showing: each byte that is not text shown as U+FFFD.
QString shownName(const QString& name);

// An absolute, cleaned path of `path` (relative to the working folder), as string work only, so that no byte of it
// is lost on the way.
QString absoluteName(const QString& path);

}  // namespace sonabar
