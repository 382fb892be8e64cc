/*
 * Passes each sendString() call to the process's single MediaService, which the first call makes;
 * the window goes unused.
 */
#include "platform/mci/MediaControl.h"

#include "platform/mci/MediaService.h"

namespace sonabar::mci {

std::int32_t sendString(const char* command, char* reply, std::uint32_t capacity, std::intptr_t /*callbackWindow*/) {
    return MediaService::process().send(command, reply, capacity);
}

}  // namespace sonabar::mci
