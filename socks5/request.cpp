#include "socks5/request.h"

#include <vector>

#include "platform/format.h"
#include "socks5/errors.h"

namespace treacle::socks5 {

std::string AddrSpec::String() const {
  if (!FQDN.empty()) return Format("%s (%s):%d", FQDN, IP.String(), Port);
  return Format("%s:%d", IP.String(), Port);
}

std::string AddrSpec::Address() const {
  std::string host = IP.empty() ? FQDN : IP.String();
  std::string port = Text(Port);
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<std::unique_ptr<Request>> NewRequest(std::shared_ptr<Reader> bufConn) {
  uint8_t header[3] = {0, 0, 0};  // VER, CMD, RSV
  if (Error err = ReadFull(*bufConn, header).err) return Fail(Errorf("Failed to get command version: %v", err));
  if (header[0] != kSocks5Version) return Fail(Errorf("Unsupported command version: %v", header[0]));
  // RSV is not looked at.
  auto dest = readAddrSpec(*bufConn);
  if (!dest) return Fail(dest.error());  // unwrapped: unrecognizedAddrType is recognised by identity
  auto req = std::make_unique<Request>();
  req->Version = kSocks5Version;
  req->Command = header[1];
  req->DestAddr = std::make_shared<AddrSpec>(std::move(*dest));
  req->bufConn = std::move(bufConn);
  return req;
}

Result<AddrSpec> readAddrSpec(Reader& r) {
  AddrSpec d;
  // One buffer for the address type and the name length: a read that
  // delivers nothing leaves the previous value in it.
  uint8_t one = 0;
  if (Error err = ReadByte(r, one)) return Fail(err);
  switch (one) {
    case kIPv4Address:
    case kIPv6Address: {
      std::vector<uint8_t> addr(one == kIPv4Address ? 4 : 16);
      if (Error err = ReadFull(r, addr).err) return Fail(err);
      d.IP = treacle::IP(std::move(addr));
      break;
    }
    case kFQDNAddress: {
      if (Error err = ReadByte(r, one)) return Fail(err);
      std::string name(one, '\0');
      if (Error err = ReadFull(r, std::span(reinterpret_cast<uint8_t*>(name.data()), name.size())).err) return Fail(err);
      d.FQDN = std::move(name);
      break;
    }
    default:
      // The address and the port stay unread.
      return Fail(unrecognizedAddrType);
  }
  uint8_t port[2] = {0, 0};
  if (Error err = ReadFull(r, port).err) return Fail(err);
  d.Port = port[0] * 256 + port[1];
  return d;
}

Error sendReply(Writer& w, uint8_t resp, const AddrSpec* addr) {
  uint8_t addrType = kIPv4Address;
  std::vector<uint8_t> addrBytes;
  uint32_t port = 0;
  if (addr == nullptr) {
    addrBytes.assign(4, 0);
  } else if (!addr->FQDN.empty()) {
    // The length travels in one byte: a longer name cannot be carried.
    if (addr->FQDN.size() > 255) return Errorf("Failed to format address: %v", *addr);
    addrType = kFQDNAddress;
    addrBytes.push_back(static_cast<uint8_t>(addr->FQDN.size()));
    addrBytes.insert(addrBytes.end(), addr->FQDN.begin(), addr->FQDN.end());
    port = static_cast<uint32_t>(addr->Port);
  } else if (auto v4 = addr->IP.To4()) {
    addrBytes.assign(v4->begin(), v4->end());
    port = static_cast<uint32_t>(addr->Port);
  } else if (addr->IP.size() == 16) {
    addrType = kIPv6Address;
    addrBytes = addr->IP.bytes();
    port = static_cast<uint32_t>(addr->Port);
  } else {
    return Errorf("Failed to format address: %v", *addr);
  }

  std::vector<uint8_t> msg;
  msg.reserve(6 + addrBytes.size());
  msg.push_back(kSocks5Version);
  msg.push_back(resp);
  msg.push_back(0);  // reserved
  msg.push_back(addrType);
  msg.insert(msg.end(), addrBytes.begin(), addrBytes.end());
  msg.push_back(static_cast<uint8_t>(port >> 8));
  msg.push_back(static_cast<uint8_t>(port));
  // One write for the whole reply; its byte count is not looked at.
  return w.Write(msg).err;
}

Error mustSendReply(Writer& w, uint8_t resp, const AddrSpec* addr) {
  if (Error err = sendReply(w, resp, addr)) return Errorf("Failed to send reply: %v", err);
  return {};
}

}  // namespace treacle::socks5
