/*
 * Finds a free loopback port by binding a socket to port 0, reading back the number the system
 * chose and letting the socket go.
 */
#include "support/ports.h"

#include <gio/gio.h>

namespace harbright::test {

uint16_t freeLoopbackPort() {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_socket_bind(socket, address, FALSE, nullptr);
  GSocketAddress* bound = g_socket_get_local_address(socket, nullptr);
  uint16_t port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_object_unref(address);
  g_object_unref(loopback);
  // Closes the socket and gives the port up, so the caller should listen on it soon.
  g_object_unref(socket);
  return port;
}

}  // namespace harbright::test
