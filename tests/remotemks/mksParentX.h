/*
 * mks-parent's X side: a private Xvfb and the UI's windows on it (a viewport holding the
 * console window, as the parent UI makes them), and what a person would see there. Kept
 * apart from the database side because Xlib's Bool macro and the core library's Bool
 * type cannot meet in one file.
 */
#ifndef MKS_PARENT_X_H
#define MKS_PARENT_X_H

#include <string>
#include <vector>

namespace parentx {

// Starts Xvfb at the depth (1280 x 1024) with the extra server arguments; display is
// ":N", or "127.0.0.1:N" with tcp (the server then listens on TCP too).
bool Start(int depth, const std::vector<std::string> &extra, bool tcp, std::string *display);
void Stop();
// A viewport at (x, y) and the console window inside it, both mapped; the console's id.
unsigned long MakeConsoleWindow(int x, int y);
// The last child of a window (the console's own window inside the UI's), 0 when none.
unsigned long LastChild(unsigned long window);
// The window's size and its position in its parent; false when it is gone.
bool Geometry(unsigned long window, int *x, int *y, int *width, int *height);
// Whether the window's top-left part shows the binary PPM pixel for pixel (on a
// colour-mapped visual: each colour through kyrn-standin's palette, at the visual's bits
// per colour); with differing a count of the pixels that differ.
bool ShowsPPM(unsigned long window, const std::string &ppm, long *differing);
// Writes the PPM as the window's visual shows it (TrueColor: each channel cut to the
// visual's bits and widened again; colour-mapped: through kyrn-standin's palette), the
// picture a screenshot of the window must equal.
bool WriteAsShown(unsigned long window, const std::string &ppm, const std::string &out);
// Waits (bounded) until ShowsPPM holds, reading the window again whenever the console
// has drawn; false after ms milliseconds.
bool WaitShowsPPM(unsigned long window, const std::string &ppm, int ms);
// Waits (bounded) until the window shows the PPM with its top-left corner at (x, y),
// each channel within the tolerance (TrueColor visuals of 8 bits a channel only); false
// after ms milliseconds, with the window's last pixels there written to shown.
bool WaitShowsPPMAt(unsigned long window, int x, int y, const std::string &ppm,
                    unsigned tolerance, int ms, const std::string &shown);

// Waits (bounded) until the window's pixel (x, y) shows the colour 0xRRGGBB (at the
// visual's bits; on a colour-mapped visual, through kyrn-standin's palette); on a
// TrueColor visual each channel may be off by the tolerance.
bool WaitForColour(unsigned long window, int x, int y, unsigned rgb, int ms,
                   unsigned tolerance = 0);
// The PPM's pixel (x, y) as 0xRRGGBB; false when the file or the point is not there.
bool PPMPixel(const std::string &ppm, int x, int y, unsigned *rgb);

// Moves the X pointer to (x, y) in the window, as a person's hand would (the server
// sends the motion to whoever holds the pointer).
void WarpPointer(unsigned long window, int x, int y);

// The input lock the consoles on this display share (a property of the root window):
// writes the value, or reads it (-1 when there is none).
void SetInputLock(long value);
long InputLock();
// What another client's pointer grab gets (GrabSuccess 0, AlreadyGrabbed 1, ...); a
// grab it got is given back at once.
int TryGrabPointer();

}  // namespace parentx

#endif
