#pragma once
// The pictures of the administration pages, base64 text for data URIs
// (drawn by scripts/drawBuiltinImages.py --admin). All are PNG images but
// clientHTML5, a 16x16 Windows icon file. The listen icon is the public
// pages' one (builtinImages::listenIconBase64).

namespace adminIcons {

extern const char clientV1[];          // 16x16
extern const char clientV2[];
extern const char clientHTML5[];
extern const char clientRelay[];
extern const char clientPlyora[];
extern const char clientIcecast[];
extern const char clientVLC[];
extern const char clientFoobar2000[];
extern const char streamArtwork[];     // 13x14
extern const char playingArtwork[];    // 13x14

}  // namespace adminIcons
