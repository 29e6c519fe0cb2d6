// Certificate renewal through the ACME library "korvella.acme": the loop that
// decides when a renewal is due, the renewal pass that loads the library from
// the drivers folder, lets it obtain a certificate and installs the result,
// and the memory and HTTP callbacks the library is given.
//
// Threads: a TAcmeRenewal runs on one thread (the daemon's "Acme" thread);
// the library calls the callbacks on that thread. The pass sets the
// process's file-creation mask to 077 while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "Common.DateUtils.h"
#include "Server.Acme.Library.h"

namespace kz {

class IkzServerConfiguration;
class TkzService;

// The local clock and the one-second step of the renewal loop; tests replace
// both to run the window and the cadence in no time.
struct TAcmeClock {
  std::function<TDateTime()> LocalNow;
  // Waits one step; returns early once `stop` is requested.
  std::function<void(std::stop_token stop)> SleepStep;

  // The local wall clock and a one-second wait.
  static TAcmeClock System();
};

class TAcmeRenewal {
 public:
  // Steps after a decision before the next one is made: the next decision
  // comes 1801 steps later.
  static constexpr int32_t kStepsBetweenDecisions = 1800;

  // `configuration` (Cert, CertKey, LetsEncrypt) outlives this object.
  // `forced` (the command line's -acme-renew) makes every decision renew.
  TAcmeRenewal(IkzServerConfiguration& configuration, bool forced, TAcmeClock clock = TAcmeClock::System());

  // Runs until `stop` is requested: the first decision after one step, then
  // one every 1801 steps; a renewal that installed a certificate calls
  // `successAction` (may be empty). Never raises: a failing decision is
  // logged and the loop goes on.
  void Check(std::stop_token stop, const std::function<void()>& successAction);
  // One decision: renew when "acme-time" is missing, when forced, or when
  // the date in it plus two calendar months has passed and the local time
  // of day is from 01:00 to before 03:00.
  bool IsRenewalDue();
  // One renewal pass; true when a new certificate and key were obtained
  // (the installation may still have failed, which is logged). Never raises.
  bool RequestCertificate();

  // ApplicationDir + "acme-time", "acme-account-key.pem".
  static std::string AcmeTimeFileName();
  static std::string AccountKeyFileName();
  // TemporaryDir + ".well-known/acme-challenge/".
  static std::string ChallengeDir();
  // How "CertIssuedDate" is written: ISO 8601 local time with its offset
  // ("2026-12-16T21:30:05+01:00"). Reading takes any ISO 8601 form; a value
  // that does not read counts as 0 (30 December 1899).
  static std::string IssuedDateText(TDateTime local);
  static TDateTime ReadIssuedDate(const std::string& text);

  // The callbacks handed to the library's Init. The HTTP ones use a new
  // client per call: HTTPS only (redirects too, at most 10 of them), the
  // peer's certificate and host name verified, TLS 1.2 or later, cookies
  // kept for the call. The answer is the response's status with its body and
  // its header lines (without the status line, joined by CR LF), 4xx and 5xx
  // included; a transport or TLS failure, a body above 1 MiB or a call
  // above 60 s answer 500 and leave the outputs as they were.
  static void* __AllocMem(int64_t size);
  static void __FreeMem(void* block);
  static int32_t IndyHTTPGet(const char* url, char** response, int32_t* responseSize, char** headers,
                             int32_t* headersSize);
  static int32_t IndyHttpPost(const char* url, const char* contentType, const char* body,
                              const char* const* headers, int32_t headerCount, char** response,
                              int32_t* responseSize, char** responseHeaders, int32_t* responseHeadersSize);
  // Blocks from __AllocMem not yet released.
  static int64_t OutstandingBlocks() noexcept;
  // The certificates the HTTP callbacks trust: empty (the default) for the
  // system's root certificates, else a PEM file. Set while no pass runs.
  static void SetTrustedCertificatesFile(std::string file);

 private:
  void InstallCertificate(const std::string& newCert, const std::string& newKey);

  IkzServerConfiguration& fConfiguration;
  bool fForced;
  TAcmeClock fClock;
  // Steps slept since the last decision; -1 before the first.
  int32_t fCheckCounter = -1;
};

// The daemon's "Acme" loop: renews for the service's server configuration,
// forced by -acme-renew, and restarts the service's socket server after a
// renewal.
void AcmeRenewalLoop(std::stop_token stop, TkzService& service);

}  // namespace kz
