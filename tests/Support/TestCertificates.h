// Certificate files for TLS tests, made once per test program with the
// openssl tool (Debian package openssl) in a temporary folder that goes
// with the program: a CA, two server certificates it signed for "localhost"
// and 127.0.0.1 (the second one to tell a reloaded certificate from the
// first), and the first one's key once more, encrypted with a password.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kz::testing {

class TTestCertificates {
 public:
  static const TTestCertificates& Get() {
    static const TTestCertificates certificates;
    return certificates;
  }

  std::string dir;  // ends with "/"
  std::string caCert;
  std::string serverCert, serverKey;
  std::string otherCert, otherKey;
  std::string encryptedKey;
  std::string password = "Sesame 7!";

  ~TTestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

 private:
  TTestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kz-certs-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for the test certificates");
    dir = pattern + "/";
    caCert = dir + "ca.crt";
    std::ofstream(dir + "names.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    Run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir + "ca.key -out " + caCert +
        " -days 2 -subj /CN=KzTestCA");
    MakeServer("server", serverCert, serverKey);
    MakeServer("other", otherCert, otherKey);
    encryptedKey = dir + "encrypted.key";
    Run("pkey -in " + serverKey + " -aes256 -passout 'pass:" + password + "' -out " + encryptedKey);
  }

  void MakeServer(const std::string& name, std::string& cert, std::string& key) {
    cert = dir + name + ".crt";
    key = dir + name + ".key";
    Run("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key + " -out " + dir + name +
        ".csr -subj /CN=localhost");
    Run("x509 -req -in " + dir + name + ".csr -CA " + caCert + " -CAkey " + dir + "ca.key -CAcreateserial -out " +
        cert + " -days 2 -extfile " + dir + "names.ext");
  }

  static void Run(const std::string& arguments) {
    const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
      throw std::runtime_error("the openssl tool (Debian package openssl) failed: " + command);
  }
};

}  // namespace kz::testing
