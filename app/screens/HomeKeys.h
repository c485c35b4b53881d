#pragma once

namespace quillo {

class HomeScreen;

// The home screen's keyboard: Ctrl+F focuses the search field, Escape in it clears it, Down from it moves
// into the list (first tile), Ctrl+N opens the add chooser and Ctrl+Q closes the window (and so quits,
// as closing it does). The shortcuts live as long as the screen and act only while it is shown on top.
void installHomeKeys(HomeScreen* home);

} // namespace quillo
