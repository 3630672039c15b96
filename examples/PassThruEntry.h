// Finding a pass-thru device the way J2534 applications do: its subkey of
// HKEY_LOCAL_MACHINE "Software\PassThruSupport.04.04", recognised by its
// Name and Vendor values.
#pragma once
#include <string>

#include "platform/registry.h"

extern const char kPassThruSupportKey[];

// Opens the first subkey, in enumeration order, whose Name and Vendor equal
// name and vendor exactly. A subkey that cannot be opened is passed over.
// False with a readable reason in *error.
bool OpenPassThruEntry(const std::string &name, const std::string &vendor, plat::RegAccess access,
                       plat::RegKey &out, std::string *subKey, std::string *error);
