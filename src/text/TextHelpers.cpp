/*
 * Builds the offered wave name by scanning back from the end for the last backslash, calling
 * eventPass at each step. For example, "C:\Music\Song.mid" gives "Song.Wav". Also patches one
 * character and tests for a blank.
 */
#include "text/TextHelpers.h"

namespace sonabar {

QString MakeWaveName(const QString& path, const EventPass& eventPass) {
    // The last three characters go, whatever they are: "Song.mid" and "Song.midi" both lose theirs.
    const QString name = path.left(std::max<qsizetype>(0, path.size() - 3)) + QStringLiteral("Wav");
    qsizetype position = name.size();
    while (position > 0) {
        if (eventPass) {
            eventPass();
        }
        if (name.at(position - 1) == QLatin1Char('\\')) {
            break;
        }
        --position;
    }
    return name.mid(position);
}

QString ReplaceText(const QString& text, const QString& find, const QString& replacement) {
    QString copy = text;
    const qsizetype found = copy.indexOf(find, 0, Qt::CaseSensitive);
    // An empty `find` matches at 0, so the first character is overwritten. The size check keeps an
    // empty text untouched.
    if (found >= 0 && found < copy.size() && !replacement.isEmpty()) {
        copy[found] = replacement.at(0);
    }
    return copy;
}

Flag HasSpace(const QString& text) { return toFlag(text.contains(QLatin1Char(' '))); }

}  // namespace sonabar
