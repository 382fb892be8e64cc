// Choosing the process's sound card from the environment.
#pragma once

#include <memory>
#include <string>

#include "platform/sound/SoundCard.h"

namespace sonabar::sound {

// The card named by SONABAR_SOUND_CARD (auto, pulse or virtual; unset means auto), with SONABAR_CARD_SPEED as the
// virtual card's speed factor (unset or not a positive number: 1). Returns nullptr and sets `error` when the named
// card cannot be had.
std::shared_ptr<SoundCard> openDefaultCard(std::string* error = nullptr);

// SONABAR_CARD_SPEED as a number; 1 when unset or not a positive number.
double cardSpeedFromEnvironment();

}  // namespace sonabar::sound
