/*
 * Chooses the process's sound card and the virtual card's speed from environment variables. "auto"
 * tries the PulseAudio server with a short timeout and falls back to the virtual card. "pulse"
 * waits four times as long and reports an error instead. Any other value is an error.
 */
#include "platform/sound/SoundCards.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/sound/PulseCard.h"
#include "platform/sound/VirtualCard.h"

namespace sonabar::sound {

double cardSpeedFromEnvironment() {
    const char* text = std::getenv("SONABAR_CARD_SPEED");
    if (text == nullptr || *text == '\0') {
        return 1.0;
    }
    char* end = nullptr;
    const double speed = std::strtod(text, &end);
    // The whole text must parse as a finite positive number; "2x", "inf", "0" and "-1" all give 1.
    if (end == text || *end != '\0' || !std::isfinite(speed) || speed <= 0.0) {
        return 1.0;
    }
    return speed;
}

std::shared_ptr<SoundCard> openDefaultCard(std::string* error) {
    const char* env = std::getenv("SONABAR_SOUND_CARD");
    const std::string_view choice = (env == nullptr || *env == '\0') ? std::string_view("auto") : env;
    if (choice == "virtual") {
        return std::make_shared<VirtualCard>(cardSpeedFromEnvironment());
    }
    if (choice == "auto" || choice == "pulse") {
        // A desktop without a sound server gets the virtual card after half a second at most; one who insists on
        // the server gives a busy one longer to answer.
        std::string why;
        // The same timeout rule means a failed "auto" costs at most kConnectTimeout before the
        // virtual card.
        const auto timeout = choice == "auto" ? PulseCard::kConnectTimeout : 4 * PulseCard::kConnectTimeout;
        if (std::shared_ptr<SoundCard> card = PulseCard::open(timeout, &why)) {
            return card;
        }
        if (choice == "auto") {
            return std::make_shared<VirtualCard>(cardSpeedFromEnvironment());
        }
        if (error != nullptr) {
            *error = "the PulseAudio sound card cannot be opened: " + why;
        }
        return nullptr;
    }
    // A value other than auto, pulse or virtual opens no card, and the error message quotes it.
    if (error != nullptr) {
        *error = "SONABAR_SOUND_CARD names no known sound card (auto, pulse or virtual): " + std::string(choice);
    }
    return nullptr;
}

}  // namespace sonabar::sound
