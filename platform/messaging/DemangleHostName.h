#pragma once
// Network host names of clients and media agents travel mangled: the
// address to connect to, the plain host name and two numbers (for a proxy
// client its Fenwold and application numbers), joined by '*'
// ("address*host*1*2"). A name without '*' is an address and host name at
// once, with both numbers 0.
#include <string>

// False (outputs as for a plain name) when the text has '*' but not four
// fields or the numbers are not decimal.
bool DemangleHostName(const std::string& mangled, std::string& address, std::string& hostName, int& first,
                      int& second);
std::string MangleHostName(const std::string& address, const std::string& hostName, int first, int second);
