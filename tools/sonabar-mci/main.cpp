// sonabar-mci: the media control service's command shell.
#include <cstdio>

int main() {
    std::puts("sonabar-mci: no service yet");
    return 0;
}
