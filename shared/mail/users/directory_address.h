#pragma once

namespace vireloft {

class CEmailAddress;

// The address a distinguished name stands for: the common name as local
// part and the domain components joined by "." as domain ("CN=x,OU=y,
// DC=a,DC=b" gives x@a.b). False, with the address untouched, without
// "CN=" or "DC=", or when the parts do not read back as that address.
bool DnToAddress(const char* distinguishedName, CEmailAddress* address);

}  // namespace vireloft
