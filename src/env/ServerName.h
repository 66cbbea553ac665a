// The logical name of the management server. The plug-in holds no host name, address or URL of
// its own; the client's HTTPS library turns this name into an address.
#pragma once

inline constexpr const char* kInternalServerName = "internalsvr";
