/*
 * Builds the listening address as text, putting a host that contains a colon in brackets so the
 * port stays distinguishable.
 */
#include "http/listen_address.h"

namespace trevolo {

std::string ListenAddress::ServerAddress() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ListenAddress::Url() const {
  if (host.empty()) return "http://localhost:" + std::to_string(port);
  return "http://" + ServerAddress();
}

}  // namespace trevolo
