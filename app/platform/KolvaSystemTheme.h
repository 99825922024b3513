// The desktop's light/dark preference, which the "system" theme follows: the
// xdg-desktop-portal colour scheme over D-Bus when a session bus answers, else the
// lightness of the platform palette. Read once and cached until the desktop reports a
// theme or palette change. UI thread only.
#pragma once

class KolvaSystemTheme {
public:
    static bool prefersDark();
    // Forgets the cached answer; the next prefersDark asks again.
    static void invalidate();
};
