// A stand-in for the ACME library: no ACME server is reached. The variable
// KZ_ACME_STANDIN_MODE chooses what IssueCertificate does:
//   "ok"        creates the account key (mode 0644 before the umask) when
//               missing, writes the challenge file "standin-token", calls
//               the GET and POST callbacks for the URLs of
//               KZ_ACME_STANDIN_GET / KZ_ACME_STANDIN_POST (blank-separated)
//               and writes a new self-signed certificate and its key;
//   "cert-only" the same without the key;
//   "nothing"   writes nothing;
//   "throw"     throws a C++ exception.
// KZ_ACME_STANDIN_REPORT names a file that receives one record per call:
//   "Init <challenge folder>\n", "IssueCertificate <account key> <domain>\n"
//   and per HTTP call "<GET|POST> <status> <body size> <headers size>
//   <terminated 0|1> <url>\n" followed, when the callback set them, by the
//   body and the headers, each followed by "\n" (a size of -1: not set).
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Server.Acme.Library.h"

#define KZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

TAcmeAllocMem gAlloc = nullptr;
TAcmeFreeMem gFree = nullptr;
TAcmeHttpGet gGet = nullptr;
TAcmeHttpPost gPost = nullptr;
std::string gChallengeDir;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void Report(const std::string& text) {
  const std::string file = Variable("KZ_ACME_STANDIN_REPORT");
  if (!file.empty()) std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool Terminated(const char* block, int32_t size) {
  return block && size >= 0 && block[size] == '\0' && std::strlen(block) == static_cast<std::size_t>(size);
}

// Reports one answer and releases its buffers through the release callback.
void ReportCall(const char* method, const std::string& url, int32_t status, char* body, int32_t bodySize,
                char* headers, int32_t headersSize) {
  std::string text = std::string(method) + " " + std::to_string(status) + " " + std::to_string(bodySize) + " " +
                     std::to_string(headersSize) + " " +
                     (Terminated(body, bodySize) && Terminated(headers, headersSize) ? "1" : "0") + " " + url + "\n";
  if (body && bodySize >= 0) text.append(body, static_cast<std::size_t>(bodySize)).append("\n");
  if (headers && headersSize >= 0) text.append(headers, static_cast<std::size_t>(headersSize)).append("\n");
  Report(text);
  gFree(body);
  gFree(headers);
}

void CallBack() {
  for (const std::string& url : Words(Variable("KZ_ACME_STANDIN_GET"))) {
    char *body = nullptr, *headers = nullptr;
    int32_t bodySize = -1, headersSize = -1;
    const int32_t status = gGet(url.c_str(), &body, &bodySize, &headers, &headersSize);
    ReportCall("GET", url, status, body, bodySize, headers, headersSize);
  }
  const char* lines[] = {"X-Standin: one", "X-Nonce: abc-123"};
  for (const std::string& url : Words(Variable("KZ_ACME_STANDIN_POST"))) {
    char *body = nullptr, *headers = nullptr;
    int32_t bodySize = -1, headersSize = -1;
    const int32_t status = gPost(url.c_str(), "application/jose+json", "{\"payload\":\"standin\"}", lines, 2, &body,
                                 &bodySize, &headers, &headersSize);
    ReportCall("POST", url, status, body, bodySize, headers, headersSize);
  }
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
}

std::string KeyText(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A fresh P-256 key and a certificate for `domain`, localhost and 127.0.0.1
// signed with it, valid for two days.
void MakeCertificate(const std::string& domain, std::string& certText, std::string& keyText) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("OpenSSL cannot make a key");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::getpid()) ^ std::rand());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(domain.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  const std::string names = "DNS:" + domain + ",DNS:localhost,IP:127.0.0.1";
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("OpenSSL cannot sign");
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  certText.assign(data, static_cast<std::size_t>(size));
  keyText = KeyText(key.get());
}

[[maybe_unused]] int32_t Issue(const char* accountKeyFile, const char* domain, const char* certFile,
                                 const char* keyFile) {
  Report(std::string("IssueCertificate ") + accountKeyFile + " " + domain + "\n");
  const std::string mode = Variable("KZ_ACME_STANDIN_MODE");
  if (mode == "throw") throw std::runtime_error("the stand-in ACME library fails on purpose");
  if (mode != "ok" && mode != "cert-only") return 1;
  if (::access(accountKeyFile, F_OK) != 0) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> account(EVP_EC_gen("P-256"), EVP_PKEY_free);
    WriteFile(accountKeyFile, KeyText(account.get()), 0644);
  }
  WriteFile(gChallengeDir + "standin-token", "standin-token.key-authorization", 0644);
  CallBack();
  std::string certText, keyText;
  MakeCertificate(domain, certText, keyText);
  WriteFile(certFile, certText, 0644);
  if (mode == "ok") WriteFile(keyFile, keyText, 0644);
  return 0;
}

}  // namespace

KZ_EXPORT void Init(TAcmeAllocMem allocMem, TAcmeFreeMem freeMem, TAcmeHttpGet httpGet, TAcmeHttpPost httpPost,
                    const char* challengeDir) {
  gAlloc = allocMem;
  gFree = freeMem;
  gGet = httpGet;
  gPost = httpPost;
  gChallengeDir = challengeDir ? challengeDir : "";
  Report("Init " + gChallengeDir + "\n");
}

#ifndef KZ_ACME_WITHOUT_ISSUE
KZ_EXPORT int32_t IssueCertificate(const char* accountKeyFile, const char* domain, const char* certFile,
                                   const char* keyFile) {
  return Issue(accountKeyFile, domain, certFile, keyFile);
}
#endif

KZ_EXPORT const char* LastError() { return ""; }
