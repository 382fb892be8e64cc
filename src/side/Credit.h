// The program's credit line: kept only scrambled in the window's Tag, and turned back into text for the about box.
#pragma once

#include <QString>

#include "media/MediaContext.h"
#include "platform/ui/MessageBox.h"

namespace sonabar {

// The scrambled credit that start-up stores in the window's Tag: each character's Latin-1 code is the plain
// character's code XOR its position, positions counted from 1.
QString CreditTag();

// Turns the window's Tag back into the plain credit (AboutText). The Tag is first checked against the checksum kept
// beside the scrambled credit; a Tag that fails the check gives one message and the text "Sonabar" instead of a
// string of "Saknar" boxes. An intact Tag is descrambled by DescrambleCredit.
QString DecodeCredit(const QString& tag, const MessageSink& showMessage);

// The descrambling alone: as many characters as `tag`; a character no Latin-1 code descrambles to (any at
// position 256 or later, and any above code 255) gives the message "Saknar <code> <character>" and stays a blank.
QString DescrambleCredit(const QString& tag, const MessageSink& showMessage);

// The message DecodeCredit gives for a Tag that fails the check.
inline constexpr char kDamagedCreditMessage[] = "The credit text of Sonabar is damaged.";

}  // namespace sonabar
