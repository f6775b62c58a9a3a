#pragma once

#include "platform/error.h"

namespace treacle::socks5 {

// The server's error values, made once before main and never changed.
// Recognise them by identity (==), never by their text.

// The username/password method rejected the client's credentials.
extern const Error& UserAuthFailed;  // "User authentication failed"
// The client offered no method that the server has.
extern const Error& NoSupportedAuth;  // "No supported authentication mechanism"
// A request named an address type other than IPv4, domain name and IPv6;
// the connection driver answers it with reply 8.
extern const Error& unrecognizedAddrType;  // "Unrecognized address type"

}  // namespace treacle::socks5
