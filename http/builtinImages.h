#pragma once
// The images built into the server, drawn by scripts/drawBuiltinImages.py
// (builtinImages.cpp is its output).

#include <cstddef>

namespace builtinImages {

// A Windows icon holding one 16x16 image of 32 bits a pixel.
constexpr size_t siteIconSize = 1150;
extern const unsigned char siteIcon[siteIconSize];

// 13x13 RGBA buttons of the setup and builder pages.
constexpr size_t collapsePngSize = 241;
constexpr size_t expandPngSize = 282;
extern const unsigned char collapsePng[collapsePngSize];
extern const unsigned char expandPng[expandPngSize];

// The 22x13 grey-alpha listen icon (a PNG of 265 bytes) as base64 text,
// written inline as a data URI by the public pages.
extern const char listenIconBase64[];

}  // namespace builtinImages
