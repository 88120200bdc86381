// QR codes for the settings page, drawn as inline SVG (libqrencode makes the
// code): an element of the page itself, so the page's policy, which loads
// nothing from anywhere, lets it show.
#pragma once

#include <string>
#include <string_view>

namespace ambrel {

// text as a QR code (error correction level M) in an <svg> element of class
// "qr", sizePx pixels square: dark modules on white, inside the standard
// quiet zone of 4 modules. Only numbers and fixed words go into the markup,
// never text itself. "" when text can't be encoded (too long).
std::string qrSvg(std::string_view text, int sizePx);

}  // namespace ambrel
