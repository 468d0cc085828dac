#pragma once
// The one reply that carries a stream's artwork image, for the
// administration interface and the public artwork paths alike.
//
// The bytes and their kind are copied in one hold of the stream's lock, so an
// image is never paired with another image's kind. The image bytes came
// from a source: a reply that carries them says nosniff, so a browser never
// runs them as a page of this server (where it keeps the administrator's
// credentials). Never compressed.

#include <cstddef>

#include "base/uniString.h"

// playing: the now-playing image, else the stream's. A stream or image that
// is missing gives exactly "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n".
uniString::utf8 artworkReply(size_t streamID, bool playing);

// The Content-Type of an image kind (0 JPEG, 1 PNG, 2 BMP, 3 GIF); any
// other kind is sent as opaque bytes.
const char* artworkContentType(int kind);
