#pragma once
// gzip through zlib's deflate with the gzip wrapper: whole buffers in one
// call, or a stream compressed piece by piece into the caller's buffer. The
// caller owns the z_stream; these functions keep no state of their own.

#include <zlib.h>

#include <cstdio>

#include "base/uniString.h"

// Replaces data by its gzip form, only when that is smaller. An empty or
// incompressible buffer stays as it is and gives false.
bool compressData(uniString::utf8& data);

// Calling order for one stream: compressDataStart with the first piece,
// compressDataCont with each further piece, compressDataFinish, then
// compressDataEnd. After each of the first three, data holds exactly the
// compressed bytes produced by that call (possibly none), ready to be sent.

// Archive mode: level 9 and a gzip header naming "mv_serv.log". False when
// stream is null, zlib refused to start or nothing was produced; the stream
// must then not be continued.
bool compressDataStart(uniString::utf8& data, z_stream* stream, bool archive);
// Every piece is flushed, so the output so far decompresses up to its end.
// Returns the stream's total output count.
unsigned long compressDataCont(uniString::utf8& data, z_stream* stream);
// The end of the deflate data and the gzip trailer.
void compressDataFinish(uniString::utf8& data, z_stream* stream);
bool compressDataEnd(z_stream* stream);

// Archives the rest of in, read in pieces of pieceSize bytes, as one gzip
// member (archive mode) appended to outFd. An empty input writes nothing.
// False when compression or a write failed.
bool appendFileGzipped(FILE* in, int outFd, size_t pieceSize);
