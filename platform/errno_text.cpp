/*
 * Maps an errno value to lower-case text: a fixed table for common network, file and resource
 * errors, and otherwise the C library's message with its first letter lowered.
 */
#include "platform/errno_text.h"

#include <cerrno>
#include <cstring>

namespace treacle {

std::string ErrnoText(int err) {
  // The common ones are spelled here; the rest come from the C library with
  // the first letter lowered.
  switch (err) {
    // These texts are fixed here and do not depend on the C library, so a caller searching a
    // message for words such as "refused" finds the same text every time.
    case ECONNREFUSED: return "connection refused";
    case ENETUNREACH: return "network is unreachable";
    case EHOSTUNREACH: return "no route to host";
    case ECONNRESET: return "connection reset by peer";
    case ECONNABORTED: return "software caused connection abort";
    case EPIPE: return "broken pipe";
    case ETIMEDOUT: return "connection timed out";
    case EADDRINUSE: return "address already in use";
    case EADDRNOTAVAIL: return "cannot assign requested address";
    case EAFNOSUPPORT: return "address family not supported by protocol";
    case EACCES: return "permission denied";
    case EPERM: return "operation not permitted";
    case EMFILE: return "too many open files";
    case ENFILE: return "too many open files in system";
    case ENOBUFS: return "no buffer space available";
    case ENOMEM: return "cannot allocate memory";
    case EINVAL: return "invalid argument";
    case ENOTCONN: return "transport endpoint is not connected";
    case ENETDOWN: return "network is down";
    case EHOSTDOWN: return "host is down";
    case EAGAIN: return "resource temporarily unavailable";
    case EINTR: return "interrupted system call";
    case EBADF: return "bad file descriptor";
    case EPROTO: return "protocol error";
    default: break;
  }
  // Holds strerror_r's text for values the table does not cover.
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  // Only a capital followed by a non-capital is lowered, so a message starting with an acronym
  // such as "IO" keeps its case, while a one-letter capital text is lowered.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace treacle
