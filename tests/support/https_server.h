// A loopback HTTPS file server (openssl s_server -WWW) with a CA made for the test.
#pragma once

#include "test_env.h"

#include <sys/types.h>
#include <string>
#include <string_view>

namespace tarnwell::testing {

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool running() const { return pid_ > 0; }
  // The CA certificate that signed the server's certificate.
  std::string ca_file() const { return certs_.file("ca.pem"); }
  // Serves content at https://127.0.0.1:<port>/<name>; name may hold folders.
  void put(std::string_view name, std::string_view content) const;
  // The file behind <name>, for a test that serves something other than a plain file.
  std::string path(std::string_view name) const { return root_.file(name); }
  std::string url(std::string_view name) const;

 private:
  TempDir certs_;
  TempDir root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarnwell::testing
