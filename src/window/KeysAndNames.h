// The names a screen reader gives the window's controls and the keys that click its buttons.
#pragma once

namespace sonabar {

class Rec;

// Names each picture button and gives it its keys (shown in its tooltip), names the track bar, and gives the help
// panel its text as its description. Call once the controls exist.
void setUpKeysAndNames(Rec& rec);

}  // namespace sonabar
