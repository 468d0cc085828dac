/*
 * Defines the version text, the User-Agent and its prefix, and the shared address.
 */
#include "config/serverIdentity.h"

const uniString::utf8& getVersionString() {
    static const uniString::utf8 version("2.2.1.109");
    return version;
}

const uniString::utf8 gServerIdentPrefix("Tessaron/2.1 Marovia Server ");
uniString::utf8 gServerIdent;
sharedText gPublicAddress;
