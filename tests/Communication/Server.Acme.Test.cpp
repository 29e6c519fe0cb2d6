// Certificate renewal with the stand-in ACME library (built beside the tests
// and installed into this program's drivers folder), on an injected clock and
// step, against real TLS on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "../Support/LoadedLibrary.h"
#include "../Support/ProcessLog.h"
#include "../Support/TestCertificates.h"
#include "Common.Environment.h"
#include "Common.IniFiles.h"
#include "Server.Acme.h"
#include "Server.h"
#include "SocketServerFixture.h"

namespace kz {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace kz::testing;
using testing_support::IsLibraryLoaded;

// Reads bytes as they are, without newline translation. A file that cannot be opened gives an
// empty string, so a missing file reads like an empty one.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Keeps only the permission bits, without the file type. A file that is missing gives 0, which no
// check for 0600 accepts.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// Gives the 32 raw bytes of the SHA-256 digest, not hex text; the result is meant for comparison
// and not for printing.
std::string Digest(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

// Takes the first certificate of the PEM file, which is the server's own when a chain follows it.
// The result compares directly with PresentedFingerprint, since both go through Digest.
std::string FileFingerprint(const std::string& file) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(file.c_str(), "r"), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  return cert ? Digest(cert.get()) : std::string();
}

// The digest of the certificate a TLS server on 127.0.0.1:port presents,
// whoever signed it.
std::string PresentedFingerprint(uint16_t port) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  // Nothing is verified because only the identity of the certificate matters here; a trust failure
  // would otherwise end the handshake before it could be read.
  context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  stream.handshake(asio::ssl::stream_base::client);
  // The get1 call hands over a reference of its own, so it has to be freed; the certificate also
  // stays valid after the socket is closed.
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(stream.native_handle()), X509_free);
  boost::system::error_code ignored;
  stream.next_layer().close(ignored);
  return cert ? Digest(cert.get()) : std::string();
}

// A TLS certificate signed by the test CA for a host name no test URL uses.
const std::pair<std::string, std::string>& ElsewhereCertificate() {
  // The initializer runs once per process, so later calls reuse the same two files instead of
  // starting the openssl tool again. If it throws, the next call tries anew.
  static const std::pair<std::string, std::string> files = [] {
    const TTestCertificates& ca = TTestCertificates::Get();
    const std::string cert = ca.dir + "elsewhere.crt", key = ca.dir + "elsewhere.key";
    // The temporary stream is closed at the end of this statement, so the extension file is
    // complete before openssl reads it. The name in it is what makes a client that connects by
    // address reject the certificate, although the CA is the trusted one.
    std::ofstream(ca.dir + "elsewhere.ext") << "subjectAltName=DNS:elsewhere.test\n";
    // The first command makes the key and a signing request, the second has the test CA sign it.
    // They are joined by "&&", so a failure of either gives a nonzero result.
    const std::string make = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + key +
                             " -out " + ca.dir + "elsewhere.csr -subj /CN=elsewhere.test >/dev/null 2>&1 && " +
                             "openssl x509 -req -in " + ca.dir + "elsewhere.csr -CA " + ca.caCert + " -CAkey " +
                             ca.dir + "ca.key -CAcreateserial -out " + cert + " -days 2 -extfile " + ca.dir +
                             "elsewhere.ext >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("the openssl tool failed: " + make);
    return std::pair{cert, key};
  }();
  return files;
}

// An HTTPS server on 127.0.0.1 that answers one request per connection:
//   /hello     200 "hello" with "X-Test: yes"
//   /redirect  302 to /hello
//   /missing   404 with a problem document
//   /to-http   302 to the same server over "http://"
//   /to-file   302 to "file:///etc/hostname"
//   /big       200 with 2 MiB
//   /echo      201 with the request's body; the request is kept
class TLoopbackHttps {
 public:
  struct TReceived {
    std::string contentType, standin, nonce, body;
  };

  // Port 0 lets the system pick a free port, which is then read back for Url. The thread starts
  // last because Serve uses the context, the acceptor and the port set up before it.
  TLoopbackHttps(const std::string& cert, const std::string& key) {
    fContext.use_certificate_chain_file(cert);
    fContext.use_private_key_file(key, asio::ssl::context::pem);
    fAcceptor.open(asio::ip::tcp::v4());
    fAcceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
    fAcceptor.listen();
    fPort = fAcceptor.local_endpoint().port();
    fThread = std::thread([this] { Serve(); });
  }
  ~TLoopbackHttps() {
    // Set before the wake-up connection is made, so that Serve sees it as soon as accept returns
    // and leaves its loop; without that connection the join could wait forever.
    fStopping = true;
    // Wakes the accept with a connection of our own.
    asio::io_context io;
    asio::ip::tcp::socket wake(io);
    boost::system::error_code ignored;
    wake.connect({asio::ip::make_address("127.0.0.1"), fPort}, ignored);
    fThread.join();
  }

  std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(fPort) + path; }
  // Returns a copy made under the lock, because the server thread may be adding to the list at the
  // same time.
  std::vector<TReceived> Received() {
    std::lock_guard<std::mutex> hold(fLock);
    return fReceived;
  }

 private:
  // Runs on fThread and handles one connection after the other. Every step reports into `error`
  // instead of throwing, since an exception leaving the thread would end the program; a client
  // that breaks off just sends the loop back to accept.
  void Serve() {
    for (;;) {
      asio::ip::tcp::socket socket(fIo);
      boost::system::error_code error;
      fAcceptor.accept(socket, error);
      if (fStopping) return;
      if (error) continue;
      asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, fContext);
      stream.handshake(asio::ssl::stream_base::server, error);
      // A client that refuses the certificate ends up here, so the server goes on to the next
      // caller.
      if (error) continue;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(stream, buffer, request, error);
      if (error) continue;
      http::response<http::string_body> response = Answer(request);
      // One answer per connection: the client is told not to send another request on it, as the
      // loop closes the socket afterwards.
      response.keep_alive(false);
      response.prepare_payload();
      http::write(stream, response, error);
      stream.shutdown(error);
    }
  }

  // Starts from a 200 with an empty body, which each branch then changes as its path needs; a path
  // not listed gets 400.
  http::response<http::string_body> Answer(const http::request<http::string_body>& request) {
    http::response<http::string_body> response(http::status::ok, request.version());
    const std::string target(request.target());
    const auto redirect = [&](const std::string& location) {
      response.result(http::status::found);
      response.set(http::field::location, location);
    };
    if (target == "/hello") {
      response.set("X-Test", "yes");
      response.body() = "hello";
    } else if (target == "/redirect") {
      redirect("/hello");
    } else if (target == "/missing") {
      response.result(http::status::not_found);
      response.body() = R"({"type":"urn:ietf:params:acme:error:badNonce"})";
    } else if (target == "/to-http") {
      redirect("http://127.0.0.1:" + std::to_string(fPort) + "/hello");
    } else if (target == "/to-file") {
      redirect("file:///etc/hostname");
    } else if (target == "/big") {
      response.body() = std::string(2 * 1024 * 1024, 'x');
    } else if (target == "/echo") {
      response.result(http::status::created);
      response.body() = request.body();
      // Only this branch touches the shared list, so only it takes the lock. The entry is stored
      // before the answer goes out, so a client that has its 201 finds the request in Received.
      std::lock_guard<std::mutex> hold(fLock);
      fReceived.push_back({std::string(request[http::field::content_type]), std::string(request["X-Standin"]),
                           std::string(request["X-Nonce"]), request.body()});
    } else {
      response.result(http::status::bad_request);
    }
    return response;
  }

  asio::io_context fIo;
  asio::ssl::context fContext{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor fAcceptor{fIo};
  uint16_t fPort = 0;
  std::atomic<bool> fStopping = false;
  std::mutex fLock;
  std::vector<TReceived> fReceived;
  std::thread fThread;
};

// One HTTP call as the stand-in reported it.
struct TReportedCall {
  std::string method;
  int status = 0;
  // A size of -1 means that the callback left this output alone, which differs from 0 for an
  // output that is present but empty.
  int bodySize = 0, headersSize = 0;
  bool terminated = false;
  std::string url, body, headers;
};

// Reads back the calls in the order they were reported. A call is one line with method, status,
// body size, header size, terminator flag and URL, followed by the body and the headers, each with
// a newline after it. With "GET 200 5 40 1" and a URL, the next 5 bytes are the body and, after a
// newline, the next 40 the headers.
std::vector<TReportedCall> ReportedCalls(const std::string& report) {
  std::vector<TReportedCall> calls;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    // The report also holds lines such as "Init" and "IssueCertificate", which are passed over.
    if (!line.starts_with("GET ") && !line.starts_with("POST ")) continue;
    TReportedCall call;
    int terminated = 0;
    std::istringstream fields(line);
    fields >> call.method >> call.status >> call.bodySize >> call.headersSize >> terminated >> call.url;
    call.terminated = terminated == 1;
    // Reads by size and not by line, since headers and bodies can hold newlines. A negative size
    // consumes nothing, not even a newline, because the report then has no block to skip.
    const auto take = [&in](int size) {
      if (size < 0) return std::string();
      std::string text(static_cast<std::size_t>(size), '\0');
      in.read(text.data(), size);
      in.get();  // the "\n" after it
      return text;
    };
    // The body must be taken before the headers, as both calls move the same stream forward.
    call.body = take(call.bodySize);
    call.headers = take(call.headersSize);
    calls.push_back(std::move(call));
  }
  return calls;
}

// The environment of the stand-in for one test, restored afterwards.
class TStandInVariables {
 public:
  // Unsets the variables rather than putting back earlier values. The library runs inside this
  // process and the environment is shared, so a leftover mode would reach the next test.
  ~TStandInVariables() {
    for (const char* name : {"KZ_ACME_STANDIN_MODE", "KZ_ACME_STANDIN_REPORT", "KZ_ACME_STANDIN_GET",
                             "KZ_ACME_STANDIN_POST"})
      ::unsetenv(name);
  }
  // The last argument allows overwriting, so a test can change the mode halfway or once per case.
  void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
};

// TDateTime counts in days, so a minute is 1/1440; a day plus 150 of these is 02:30.
constexpr TDateTime kMinute = 1.0 / 1440.0;

// A configuration with a domain and relative certificate files, a clean
// program folder, and a clock the test sets.
class AcmeTest : public SocketServerTest {
 protected:
  // All tests share the program folder, so each one first removes what an earlier one may have
  // left: the library under both names, the times file, keys, certificates, backups, the report
  // and the challenge folder. Removing "acme-time" matters most, as without it a renewal is due at
  // any hour.
  AcmeTest() {
    const std::string app = Environment().ApplicationDir();
    std::error_code ignored;
    fs::create_directories(Environment().StorageDriverDir());
    for (const char* name : {"korvella.acme.so", "libkorvella.acme.so"})
      fs::remove(Environment().StorageDriverDir() + name, ignored);
    for (const char* name : {"acme-time", "acme-account-key.pem", "cert.pem", "key.pem", "cert.pem.bkp",
                                    "key.pem.bkp", "acme-report"})
      fs::remove(app + name, ignored);
    fs::remove_all(TAcmeRenewal::ChallengeDir(), ignored);
    configuration.SetLetsEncrypt("acme.example");
    // These names are relative; the tests look for the files in the program folder through
    // AppFile.
    configuration.SetCert("cert.pem");
    configuration.SetCertKey("key.pem");
    variables.Set("KZ_ACME_STANDIN_REPORT", ReportFile());
  }

  static std::string ReportFile() { return Environment().ApplicationDir() + "acme-report"; }
  static std::string AppFile(const std::string& name) { return Environment().ApplicationDir() + name; }

  // Installs the stand-in under the second of the names the server tries.
  static std::string Install(const char* build) {
    const std::string target = Environment().StorageDriverDir() + "libkorvella.acme.so";
    fs::copy_file(build, target, fs::copy_options::overwrite_existing);
    return target;
  }

  // The copy does not overwrite: it throws if a pair is already there, so a test that calls this
  // repeatedly has to remove the files in between.
  void InstallOldPair() {
    fs::copy_file(TTestCertificates::Get().serverCert, AppFile("cert.pem"));
    fs::copy_file(TTestCertificates::Get().serverKey, AppFile("key.pem"));
  }

  // Writes the date through the server's own text format, so that ReadIssuedDate can read it back.
  void WriteIssued(TDateTime local) {
    TIniFile times(TAcmeRenewal::AcmeTimeFileName());
    times.WriteString("ACME", "CertIssuedDate", TAcmeRenewal::IssuedDateText(local));
    times.UpdateFile();
  }

  // A clock at fNow whose steps count in fSteps; the step numbered `steps`
  // ends Check before it decides.
  TAcmeClock SteppedClock(int steps) {
    // No step really waits, so thousands of them pass at once. Each reading of the time notes how
    // many steps had gone by, which is how `decisions` shows when Check decided. Both functions
    // hold `this`, so the clock must not outlive the fixture, and the count and the stop request
    // carry over to any later clock of the same test.
    TAcmeClock clock;
    clock.LocalNow = [this] {
      decisions.push_back(fSteps);
      return fNow;
    };
    clock.SleepStep = [this, steps](std::stop_token) {
      // With `steps` at 2, step 1 returns and Check decides; step 2 asks for the stop, so no
      // second decision follows.
      if (++fSteps >= steps) fStop.request_stop();
    };
    return clock;
  }

  // Looks for the files the library was to write, "cert" or "key" at the start and ".pem" at the
  // end. An empty list after a pass means they were cleaned up.
  std::vector<std::string> TemporaryOutputs() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Environment().TemporaryDir())) {
      const std::string name = entry.path().filename().string();
      if ((name.starts_with("cert") || name.starts_with("key")) && name.ends_with(".pem")) names.push_back(name);
    }
    return names;
  }

  // Copies staged beside the installed pair that stayed behind.
  static int StagedFilesBeside() {
    int staged = 0;
    for (const auto& entry : fs::directory_iterator(Environment().ApplicationDir()))
      staged += entry.path().filename().string().ends_with(".~tmp");
    return staged;
  }

  TKzServer::TConfiguration configuration;
  TStandInVariables variables;
  // Two in the afternoon lies outside the nightly window, so at this time only a missing
  // "acme-time" or a forced renewal makes one due.
  TDateTime fNow = EncodeDateTime({2026, 12, 16, 14, 0, 0, 0});
  int fSteps = 0;
  std::vector<int> decisions;
  std::stop_source fStop;
};

TEST_F(AcmeTest, ARenewalInstallsThePairKeepsTheOldOneAndTheRestartServesIt) {
  InstallOldPair();
  const std::string library = Install(KZ_ACME_STANDIN_FULL);
  // An account key left world-readable by an older version.
  std::ofstream(TAcmeRenewal::AccountKeyFileName()) << "old account key";
  // Opens up the existing account key on purpose, so the check for 0600 below passes only if the
  // renewal tightens the mode of a file it did not create.
  fs::permissions(TAcmeRenewal::AccountKeyFileName(), fs::perms(0644));
  variables.Set("KZ_ACME_STANDIN_MODE", "ok");
  server.SetCert(AppFile("cert.pem"));
  server.SetCertKey(AppFile("key.pem"));
  server.Start();
  // The old contents are kept in memory, since the pass replaces the files and the backups are
  // compared with them.
  const std::string oldCert = FileText(AppFile("cert.pem")), oldKey = FileText(AppFile("key.pem"));
  ASSERT_EQ(PresentedFingerprint(port), FileFingerprint(AppFile("cert.pem")));

  TProcessLogTail log;
  int restarts = 0;
  // There is no "acme-time", so the decision after step 1 finds a renewal due; step 2 ends the
  // loop, which leaves exactly one pass.
  TAcmeRenewal renewal(configuration, false, SteppedClock(2));
  // The callback runs only after a successful pass and restarts the real server, so that the
  // checks at the end can connect to it.
  renewal.Check(fStop.get_token(), [&] {
    ++restarts;
    server.Restart();
  });

  EXPECT_EQ(restarts, 1);
  EXPECT_NE(log.Added().find("LetsEncrypt start..."), std::string::npos) << log.Added();
  EXPECT_NE(log.Added().find("LetsEncrypt was successful. Key and Cert are generated."), std::string::npos);
  EXPECT_EQ(FileText(AppFile("cert.pem.bkp")), oldCert);
  EXPECT_EQ(FileText(AppFile("key.pem.bkp")), oldKey);
  EXPECT_NE(FileText(AppFile("cert.pem")), oldCert);
  EXPECT_NE(FileText(AppFile("key.pem")), oldKey);
  EXPECT_NE(FileText(AppFile("key.pem")).find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(TemporaryOutputs(), std::vector<std::string>{});
  for (const std::string& secret : std::vector<std::string>{AppFile("key.pem"), AppFile("key.pem.bkp"), TAcmeRenewal::AccountKeyFileName()})
    EXPECT_EQ(ModeOf(secret), 0600u) << secret;
  EXPECT_EQ(StagedFilesBeside(), 0);

  const TDateTime issued =
      TAcmeRenewal::ReadIssuedDate(TIniFile(TAcmeRenewal::AcmeTimeFileName()).ReadString("ACME", "CertIssuedDate", ""));
  // The date has gone through a text, so it is compared to within one second, 1/86400 of a day.
  EXPECT_NEAR(issued, fNow, 1.0 / 86400.0);
  EXPECT_EQ(FileText(TAcmeRenewal::ChallengeDir() + "standin-token"), "standin-token.key-authorization");
  EXPECT_NE(FileText(ReportFile()).find("Init " + TAcmeRenewal::ChallengeDir() + "\n"), std::string::npos);
  EXPECT_NE(FileText(ReportFile()).find("IssueCertificate " + TAcmeRenewal::AccountKeyFileName() + " acme.example\n"),
            std::string::npos);
  // The library is loaded for the pass only and must be gone from the process afterwards.
  EXPECT_FALSE(IsLibraryLoaded(library));

  // Asks the running server and not the disk: it has to present the new certificate and no longer
  // the one now kept as backup.
  EXPECT_EQ(PresentedFingerprint(port), FileFingerprint(AppFile("cert.pem")));
  EXPECT_NE(PresentedFingerprint(port), FileFingerprint(AppFile("cert.pem.bkp")));
}

TEST_F(AcmeTest, AFailedPassInstallsNothingAndSaysWhy) {
  // The log line goes on with the path of the missing file, so adding "cert" or "key" tells which
  // output was absent.
  const std::string notSuccessful = "LetsEncrypt was NOT successful. " + Environment().TemporaryDir();
  const struct {
    const char* name;
    const char* library;  // nullptr: none installed
    const char* mode;
    std::vector<std::string> logged;  // each once
    // One line per missing output: 1 when only the key is absent, 2 when both are, and 0 when the
    // pass fails before the outputs are looked at.
    int notSuccessfulLines;
    bool called;  // Init and IssueCertificate ran
  } cases[] = {
      {"cert-only", KZ_ACME_STANDIN_FULL, "cert-only", {notSuccessful + "key"}, 1, true},
      {"nothing", KZ_ACME_STANDIN_FULL, "nothing", {notSuccessful + "cert", notSuccessful + "key"}, 2, true},
      {"throw", KZ_ACME_STANDIN_FULL, "throw", {"LetsEncrypt error:", "the stand-in ACME library fails on purpose"},
       0, true},
      {"no library",
       nullptr,
       "ok",
       {"LetsEncrypt libkorvella.acme lib cannot be loaded. Error: " + Environment().StorageDriverDir() +
        "libkorvella.acme.so: cannot open shared object file"},
       0,
       false},
      {"no IssueCertificate",
       KZ_ACME_STANDIN_WITHOUT_ISSUE,
       "ok",
       {"LetsEncrypt libkorvella.acme lib cannot be loaded. Error: the library lacks IssueCertificate"},
       0,
       false},
  };
  for (const auto& c : cases) {
    // All cases run in one fixture, so the report and the library of the case before must go
    // first; otherwise the case without a library would find one.
    std::error_code ignored;
    fs::remove(ReportFile(), ignored);
    fs::remove(Environment().StorageDriverDir() + "libkorvella.acme.so", ignored);
    const std::string library = c.library ? Install(c.library) : "";
    InstallOldPair();
    const std::string oldCert = FileText(AppFile("cert.pem"));
    variables.Set("KZ_ACME_STANDIN_MODE", c.mode);

    TProcessLogTail log;
    // RequestCertificate is called directly, so neither the clock nor the due date plays a part.
    TAcmeRenewal renewal(configuration, false);
    EXPECT_FALSE(renewal.RequestCertificate()) << c.name;

    const std::string added = log.Added();
    for (const std::string& line : c.logged) EXPECT_EQ(Occurrences(added, line), 1) << c.name << ": " << line << "\n" << added;
    EXPECT_EQ(Occurrences(added, "LetsEncrypt was NOT successful. "), c.notSuccessfulLines) << c.name;
    EXPECT_EQ(Occurrences(added, ".pem does not exist"), c.notSuccessfulLines) << c.name;
    EXPECT_EQ(FileText(AppFile("cert.pem")), oldCert) << c.name;
    EXPECT_FALSE(fs::exists(AppFile("cert.pem.bkp"))) << c.name;
    // A failed pass must not record a date, or the next attempt would be put off by two months.
    EXPECT_FALSE(fs::exists(TAcmeRenewal::AcmeTimeFileName())) << c.name;
    EXPECT_EQ(TemporaryOutputs(), std::vector<std::string>{}) << c.name;
    // Tells a library that was called and failed from one that was refused before Init, as when it
    // lacks IssueCertificate.
    EXPECT_EQ(FileText(ReportFile()).find("Init ") != std::string::npos, c.called) << c.name;
    if (!library.empty()) {
      EXPECT_FALSE(IsLibraryLoaded(library)) << c.name;
    }
    // InstallOldPair in the next round would throw if these files were still there.
    fs::remove(AppFile("cert.pem"), ignored);
    fs::remove(AppFile("key.pem"), ignored);
  }
}

TEST_F(AcmeTest, AnInstallationThatFailsKeepsTheOldPairAndStillCountsAsRenewed) {
  InstallOldPair();
  const std::string oldCert = FileText(AppFile("cert.pem"));
  // The key cannot be placed, so the certificate must not be replaced either.
  configuration.SetCertKey("no-such-folder/key.pem");
  Install(KZ_ACME_STANDIN_FULL);
  variables.Set("KZ_ACME_STANDIN_MODE", "ok");
  TProcessLogTail log;
  TAcmeRenewal renewal(configuration, false);
  // The library did deliver a certificate, so the result is true even though placing the files
  // failed; the error appears in the log only.
  EXPECT_TRUE(renewal.RequestCertificate()) << "the restart follows all the same";
  EXPECT_EQ(Occurrences(log.Added(), "LetsEncrypt error:"), 1) << log.Added();
  EXPECT_NE(log.Added().find("no-such-folder/key.pem"), std::string::npos);
  EXPECT_EQ(FileText(AppFile("cert.pem")), oldCert);
  EXPECT_EQ(TemporaryOutputs(), std::vector<std::string>{});
  // The certificate may already have been staged when the key fails, so the staged copy has to be
  // removed on this path too.
  EXPECT_EQ(StagedFilesBeside(), 0);
}

TEST_F(AcmeTest, AThrowingLibraryLeavesTheLoopToTheNextDecision) {
  Install(KZ_ACME_STANDIN_FULL);
  variables.Set("KZ_ACME_STANDIN_MODE", "throw");
  TProcessLogTail log;
  // Decisions fall on steps 1 and 1802 and the stop on 1803. A throw records no date, so the
  // second decision finds the renewal still due and calls the library again, which gives the two
  // calls expected below.
  TAcmeRenewal renewal(configuration, false, SteppedClock(1803));
  renewal.Check(fStop.get_token(), [] { FAIL() << "nothing was installed"; });
  EXPECT_EQ(Occurrences(FileText(ReportFile()), "IssueCertificate "), 2);
  EXPECT_EQ(Occurrences(log.Added(), "LetsEncrypt error:"), 2);
}

TEST_F(AcmeTest, TheWindowOpensTwoCalendarMonthsAfterTheLastRenewalBetweenOneAndThree) {
  const TDateTime day = EncodeDate(2026, 12, 16);
  // 15 October plus two months is 15 December, 02:00, which has passed on the 16th. The date
  // below, 16 November, reaches only 16 January and so is not due.
  const TDateTime twoMonthsAndADay = EncodeDateTime({2026, 10, 15, 2, 0, 0, 0});
  const TDateTime oneMonth = EncodeDateTime({2026, 11, 16, 2, 0, 0, 0});
  const struct {
    const char* name;
    std::optional<TDateTime> issued;  // nullopt: no "acme-time"
    const char* text;                 // written as it stands when not null
    TDateTime now;
    bool forced, due;
  } cases[] = {
      {"no acme-time at noon", std::nullopt, nullptr, day + 12 * 60 * kMinute, false, true},
      {"2 months + 1 day at 02:30", twoMonthsAndADay, nullptr, day + 150 * kMinute, false, true},
      {"2 months + 1 day at 01:00", twoMonthsAndADay, nullptr, day + 60 * kMinute, false, true},
      {"2 months + 1 day at 03:00", twoMonthsAndADay, nullptr, day + 180 * kMinute, false, false},
      {"2 months + 1 day at 00:59", twoMonthsAndADay, nullptr, day + 59 * kMinute, false, false},
      {"1 month at 02:30", oneMonth, nullptr, day + 150 * kMinute, false, false},
      {"1 month at noon, forced", oneMonth, nullptr, day + 12 * 60 * kMinute, true, true},
      // 31 August + 1 month is 30 September, + 1 month again 30 October.
      {"clamped day not yet", EncodeDateTime({2026, 8, 31, 2, 30, 0, 0}), nullptr,
       EncodeDateTime({2026, 10, 30, 2, 0, 0, 0}), false, false},
      {"clamped day passed", EncodeDateTime({2026, 8, 31, 2, 30, 0, 0}), nullptr,
       EncodeDateTime({2026, 10, 30, 2, 45, 0, 0}), false, true},
      {"an unreadable date is 1899 at 02:30", 0.0, "16.12.2026 10:00:00", day + 150 * kMinute, false, true},
      {"an unreadable date is 1899 at noon", 0.0, "16.12.2026 10:00:00", day + 12 * 60 * kMinute, false, false},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(TAcmeRenewal::AcmeTimeFileName(), ignored);
    // A given text takes precedence, so the 0.0 beside the unreadable dates is never written. Such
    // a date counts as very old, which makes the renewal due but, unlike a missing file, still
    // only within the window.
    if (c.text) {
      std::ofstream(TAcmeRenewal::AcmeTimeFileName()) << "[ACME]\nCertIssuedDate=" << c.text << "\n";
    } else if (c.issued) {
      WriteIssued(*c.issued);
    }
    fNow = c.now;
    TAcmeRenewal renewal(configuration, c.forced, SteppedClock(1));
    // Asks for the decision alone, without running Check, so the library is not needed here.
    EXPECT_EQ(renewal.IsRenewalDue(), c.due) << c.name;
  }
}

TEST_F(AcmeTest, TheFirstDecisionComesAfterOneStepAndEachNextOne1801StepsLater) {
  // Not due, so every decision reads the clock once and does nothing more.
  WriteIssued(fNow - 31);
  TAcmeRenewal renewal(configuration, false, SteppedClock(4000));
  renewal.Check(fStop.get_token(), {});
  // 1 + 1801 is 1802 and 1802 + 1801 is 3603; the next would be 5404, beyond the stop at step
  // 4000.
  EXPECT_EQ(decisions, (std::vector<int>{1, 1802, 3603}));
}

TEST_F(AcmeTest, ForcedRenewalsRunAtEveryDecision) {
  WriteIssued(fNow - 31);
  Install(KZ_ACME_STANDIN_FULL);
  variables.Set("KZ_ACME_STANDIN_MODE", "nothing");
  // The stop comes one step after the third decision at 3603, so exactly three passes run although
  // the date on file is only 31 days old.
  TAcmeRenewal renewal(configuration, true, SteppedClock(3604));
  // The mode "nothing" makes each pass fail, so no restart is due and the callback can stay empty.
  renewal.Check(fStop.get_token(), {});
  EXPECT_EQ(Occurrences(FileText(ReportFile()), "IssueCertificate "), 3);
}

TEST_F(AcmeTest, TheHttpCallbacksAnswerWithStatusBodyAndHeadersOverVerifiedHttpsOnly) {
  // Both servers give the same answers and have certificates from the same CA; they differ in the
  // host name only, so a refusal of the second shows that the name is checked and not just the
  // signature.
  TLoopbackHttps https(TTestCertificates::Get().serverCert, TTestCertificates::Get().serverKey);
  TLoopbackHttps elsewhere(ElsewhereCertificate().first, ElsewhereCertificate().second);
  // This setting is static and outlives the renewal object, so it is cleared again after the pass
  // to keep the test CA out of later tests.
  TAcmeRenewal::SetTrustedCertificatesFile(TTestCertificates::Get().caCert);
  Install(KZ_ACME_STANDIN_FULL);
  variables.Set("KZ_ACME_STANDIN_MODE", "nothing");
  const struct {
    std::string url;
    int status;
    const char* body;     // nullptr: outputs left alone
    const char* headers;  // a line the headers hold
  } gets[] = {
      {https.Url("/hello"), 200, "hello", "X-Test: yes"},
      {https.Url("/redirect"), 200, "hello", "X-Test: yes"},
      {https.Url("/missing"), 404, R"({"type":"urn:ietf:params:acme:error:badNonce"})", "Content-Length: "},
      {https.Url("/to-http"), 500, nullptr, nullptr},
      {https.Url("/to-file"), 500, nullptr, nullptr},
      {https.Url("/big"), 500, nullptr, nullptr},
      {elsewhere.Url("/hello"), 500, nullptr, nullptr},
      {"http://127.0.0.1:" + std::to_string(port) + "/hello", 500, nullptr, nullptr},
  };
  std::string getUrls;
  for (const auto& g : gets) getUrls += g.url + " ";
  variables.Set("KZ_ACME_STANDIN_GET", getUrls);
  variables.Set("KZ_ACME_STANDIN_POST", https.Url("/echo"));
  variables.Set("KZ_ACME_STANDIN_MODE", "ok");
  InstallOldPair();

  TAcmeRenewal renewal(configuration, false);
  EXPECT_TRUE(renewal.RequestCertificate());
  TAcmeRenewal::SetTrustedCertificatesFile({});

  const std::vector<TReportedCall> calls = ReportedCalls(FileText(ReportFile()));
  // One more than the GETs, for the POST. This has to be an ASSERT, since the loop indexes `calls`
  // by the size of `gets`.
  ASSERT_EQ(calls.size(), std::size(gets) + 1) << FileText(ReportFile());
  for (std::size_t i = 0; i < std::size(gets); ++i) {
    const auto& want = gets[i];
    const TReportedCall& got = calls[i];
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.url, want.url);
    EXPECT_EQ(got.status, want.status) << want.url;
    if (want.body) {
      // The flag reports a terminator after the body, which a library that treats the output as a
      // C string relies on.
      EXPECT_TRUE(got.terminated) << want.url;
      EXPECT_EQ(got.body, want.body) << want.url;
      EXPECT_EQ(got.bodySize, static_cast<int>(std::strlen(want.body)));
      EXPECT_NE(got.headers.find(want.headers), std::string::npos) << got.headers;
      // The status line is not part of the headers handed over; the status travels separately.
      EXPECT_EQ(got.headers.find("HTTP/"), std::string::npos) << got.headers;
      EXPECT_EQ(got.headersSize, static_cast<int>(got.headers.size()));
    } else {
      // On a failure neither output is set, so the library has no block to release.
      EXPECT_EQ(got.bodySize, -1) << want.url;
      EXPECT_EQ(got.headersSize, -1) << want.url;
    }
  }
  const TReportedCall& post = calls.back();
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.status, 201);
  EXPECT_TRUE(post.terminated);
  EXPECT_EQ(post.body, R"({"payload":"standin"})");
  const auto received = https.Received();
  // No GET asked for "/echo", so a single entry means the POST was sent exactly once.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].contentType, "application/jose+json");
  // Two separate headers have to arrive, which shows that the list from the library is split and
  // not sent as one.
  EXPECT_EQ(received[0].standin, "one");
  EXPECT_EQ(received[0].nonce, "abc-123");
  EXPECT_EQ(received[0].body, R"({"payload":"standin"})");
  EXPECT_EQ(TAcmeRenewal::OutstandingBlocks(), 0) << "the library released every block it was given";
}

}  // namespace
}  // namespace kz
