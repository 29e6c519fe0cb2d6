// The HTTP request and response objects: what the HTTP execution reads an
// HTTP request into, hands to the request operations as IRequest and
// IResponse, and lets write the answer (a JSON document, a file, a stream,
// a redirect or a bare status).
//
// THTTPRequest maps its document to a row of TRequestMappings (the exact
// path first, then the longest "/…/*" prefix pattern) and decodes a JSON
// body into its parameters. THTTPResponse turns its fields into the status
// line and header lines, which leave in one write, and serves content text,
// streams and files through a THTTPOutput.
//
// Threads: a request and its response belong to the connection thread that
// answers them; neither takes a lock. The MIME table a response looks types
// up in is shared and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.DateUtils.h"
#include "Socket.Connection.h"
#include "Socket.Request.h"

namespace kz {

class TJsonValue;
class TMimeTable;
class TTcpConnection;

// ---------------------------------------------------------------------------
// Texts of the protocol

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate) of a UTC date-time.
std::string FormatHTTPDate(TDateTime utc);
// Reads the IMF-fixdate and the two obsolete forms ("Sunday, 06-Nov-94
// 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"); false for anything else,
// leaving `utc` untouched. A two-digit year below 70 is in the 2000s.
bool ParseHTTPDate(std::string_view text, TDateTime& utc) noexcept;
// %XX escapes decoded (a "%" without two hex digits stays as it is); with
// `plusAsSpace`, as in query and form texts, "+" becomes a blank.
std::string DecodeURLText(std::string_view text, bool plusAsSpace);

// One header line.
struct THTTPHeader {
  std::string Name;
  std::string Value;
};

// A cookie of a request or one to set. Expires 0 leaves the attribute out;
// MaxAge below 0 does.
struct THTTPCookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  TDateTime Expires = 0;  // UTC
  int64_t MaxAge = -1;
  bool Secure = false;
  bool HttpOnly = false;
  std::string SameSite;

  // The value of a "Set-Cookie" line: "name=value" and the attributes set.
  std::string ServerForm() const;
};

// Raised before a byte is written when a header name is not a token or a
// header value (a cookie, a location, a custom header …) holds CR, LF or
// NUL, which would end the header early.
class EHTTPHeaderError : public Exception {
 public:
  using Exception::Exception;
};

// A request line or header block that is not HTTP; the connection ends
// without an answer.
class EHTTPParseError : public ETransportError {
 public:
  using ETransportError::ETransportError;
};

// Credentials of a scheme other than Basic, or a failed login; answered
// with 401.
class EHTTPUnsupportedAuthorization : public Exception {
 public:
  EHTTPUnsupportedAuthorization() : Exception("Unsupported authorization scheme.") {}
};

// Basic credentials: for the scheme "Basic" (any letter case) the data's
// Base64 text decoded (UTF-8), the user name before its first ":" and the password
// after it (the whole text and an empty password without one); true. Any
// other scheme, or data that is not Base64, leaves both untouched: false.
bool ParseBasicAuthentication(std::string_view scheme, std::string_view data, std::string& userName,
                              std::string& password);

// ---------------------------------------------------------------------------
// Where a response goes

// The bytes of a response, as a connection takes them. Not thread-safe
// beyond what the connection underneath promises.
class THTTPOutput {
 public:
  virtual ~THTTPOutput() = default;
  // One gathered write.
  virtual void Write(std::span<const std::string_view> pieces) = 0;
  // `count` bytes of the open file from `offset`; returns the bytes sent.
  // This form reads the file in blocks and writes them.
  virtual int64_t SendFile(int fileDescriptor, int64_t offset, int64_t count);
  void Write(std::string_view bytes) { Write(std::span<const std::string_view>(&bytes, 1)); }
};

// A response on a TCP connection (not owned; it outlives the output). A
// file goes out by the system's sendfile on a plain connection, holding the
// connection's write lock, and through the TLS layer otherwise.
class TTcpHTTPOutput final : public THTTPOutput {
 public:
  explicit TTcpHTTPOutput(TTcpConnection& connection) : fConnection(connection) {}
  void Write(std::span<const std::string_view> pieces) override;
  int64_t SendFile(int fileDescriptor, int64_t offset, int64_t count) override;
  using THTTPOutput::Write;

 private:
  TTcpConnection& fConnection;
};

// ---------------------------------------------------------------------------
// The request

enum class THTTPCommandType : uint8_t { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION, hcPATCH };

// Owned by the HTTP execution; the interface views neither keep it alive
// nor free it. Freeing it frees its payloads (temporary files included).
class THTTPRequest final : public TObjectImplements, public IRequest {
 public:
  // `connection` is not owned and may be null (GetSize then counts the body
  // alone).
  explicit THTTPRequest(TTcpConnection* connection = nullptr);
  ~THTTPRequest() override;

  // IRequest
  int64_t GetTransactionID() override { return fTID; }
  int32_t GetRequestID() override { return fRequest; }
  TParameters& GetParams() override { return *fParams; }
  TLargeDataList& GetData() override { return *fData; }
  // The body's size and the bytes waiting unread on the connection.
  int32_t GetSize() override;

  // The row name of the request number; kz::Exception "Unrecoginzed
  // THTTPRequest.Request" for a number without a row.
  const std::string& GetRequest() const;
  // Maps a path: the row of exactly that path, else the pattern row whose
  // prefix (its name without the "*") begins the path ignoring case, the
  // longest winning; the rest of the path behind that prefix becomes the
  // request query. -1 when neither matches.
  void SetRequest(std::string_view path);
  const std::string& GetRequestQuery() const noexcept { return fRequestQuery; }
  bool GetDecodeBodyToParams() const noexcept { return fDecodeBodyToParams; }
  bool GetInternalFormat() const noexcept { return fInternalFormat; }

  // Raw header lines, in arrival order; ProcessHeaders reads the fields
  // below from them.
  void AddRawHeader(std::string name, std::string value);
  const std::vector<THTTPHeader>& RawHeaders() const noexcept { return fRawHeaders; }
  // The value of the first line of that name, ignoring case; empty without.
  std::string GetHeader(std::string_view name) const;
  // Content type (the media type alone) and its charset, Accept-Language,
  // Host, Cache-Control, the Basic credentials and the cookies.
  void ProcessHeaders();

  // Decodes a query or form text (name=value pairs joined by "&", URL
  // encoded) and appends its entries to the name/value list.
  void DecodeAndSetParams(std::string_view text);
  struct TNameValue {
    std::string Name;
    std::string Value;
    bool HasValue = false;  // the entry had a "="
  };
  const std::vector<TNameValue>& NameValues() const noexcept { return fNameValues; }

  // Decodes the body into the parameters (only a POST or PUT with a
  // non-empty "application/json" body under a row that decodes bodies):
  // an object with a "params" member, or no value at all, in the internal
  // form, which sets only "tid", "cid", "sid", "time", "params" and "data";
  // any other object member by member, "transactionId" becoming the
  // transaction id. Then the query and form entries whose names no
  // parameter has yet. Raises EJsonParseError for text that is not JSON, an
  // invalid-cast error for JSON that is not an object and the conversion
  // error for a transactionId that is not an integer; the parameters read
  // so far stay.
  void ReadData();
  // The Accept-Language entries best first, joined by "," (equal qualities
  // keep their header order; a quality that is no number counts as 1).
  std::string GetAcceptLanguages() const;

  // Stores the document (the decoded path) and maps it.
  void SetDocument(std::string document);
  const std::string& GetDocument() const noexcept { return fDocument; }
  // The path as it arrived, before decoding.
  void SetRawPath(std::string path) { fRawPath = std::move(path); }
  const std::string& GetRawPath() const noexcept { return fRawPath; }

  void SetVersion(std::string version, int major, int minor);
  const std::string& GetVersion() const noexcept { return fVersion; }
  int GetVersionMajor() const noexcept { return fVersionMajor; }
  int GetVersionMinor() const noexcept { return fVersionMinor; }
  void SetRawHTTPCommand(std::string line) { fRawHTTPCommand = std::move(line); }
  const std::string& GetRawHTTPCommand() const noexcept { return fRawHTTPCommand; }
  void SetCommand(std::string command) { fCommand = std::move(command); }
  const std::string& GetCommand() const noexcept { return fCommand; }
  void SetCommandType(THTTPCommandType type) noexcept { fCommandType = type; }
  THTTPCommandType GetCommandType() const noexcept { return fCommandType; }
  void SetURI(std::string uri) { fURI = std::move(uri); }
  const std::string& GetURI() const noexcept { return fURI; }
  void SetRemoteIP(std::string address) { fRemoteIP = std::move(address); }
  const std::string& GetRemoteIP() const noexcept { return fRemoteIP; }
  void SetHost(std::string host) { fHost = std::move(host); }
  const std::string& GetHost() const noexcept { return fHost; }
  void SetAuthExists(bool exists) noexcept { fAuthExists = exists; }
  bool GetAuthExists() const noexcept { return fAuthExists; }
  void SetAuthUsername(std::string user) { fAuthUsername = std::move(user); }
  const std::string& GetAuthUsername() const noexcept { return fAuthUsername; }
  void SetAuthPassword(std::string password) { fAuthPassword = std::move(password); }
  const std::string& GetAuthPassword() const noexcept { return fAuthPassword; }
  void SetQueryParams(std::string text) { fQueryParams = std::move(text); }
  const std::string& GetQueryParams() const noexcept { return fQueryParams; }
  void SetFormParams(std::string text) { fFormParams = std::move(text); }
  const std::string& GetFormParams() const noexcept { return fFormParams; }
  void SetUnparsedParams(std::string text) { fUnparsedParams = std::move(text); }
  const std::string& GetUnparsedParams() const noexcept { return fUnparsedParams; }
  void SetContentType(std::string mediaType) { fContentType = std::move(mediaType); }
  const std::string& GetContentType() const noexcept { return fContentType; }
  const std::string& GetCharSet() const noexcept { return fCharSet; }
  const std::string& GetAcceptLanguage() const noexcept { return fAcceptLanguage; }
  const std::string& GetCacheControl() const noexcept { return fCacheControl; }
  std::vector<THTTPCookie>& Cookies() noexcept { return fCookies; }

  // The body, owned; null without one.
  void SetPostStream(std::unique_ptr<TStream> stream) { fPostStream = std::move(stream); }
  TStream* GetPostStream() const noexcept { return fPostStream.get(); }

  int64_t GetCID() const { return fCID; }
  void SetCID(int64_t id) { fCID = id; }
  int64_t GetSID() const { return fSID; }
  void SetSID(int64_t id) { fSID = id; }
  int64_t GetTID() const { return fTID; }
  void SetTID(int64_t id) { fTID = id; }
  double GetServerTime() const { return fServerTime; }
  void SetServerTime(double time) { fServerTime = time; }
  bool IsDataStored() const { return fData != nullptr; }

  const TClassInfo* GetClassInfo() const override;

 private:
  Ref<TParameters> GetParamsRef() const { return fParams; }
  TLargeDataList* DataForReading() const { return fData.get(); }
  void ReadPlainBody(const TJsonValue& body);

  TTcpConnection* fConnection;  // not owned
  int32_t fRequest = 0;
  std::string fRequestQuery;
  Ref<TParameters> fParams;
  std::unique_ptr<TLargeDataList> fData;
  int64_t fTID = 0;
  int64_t fCID = 0;
  double fServerTime = 0;
  int64_t fSID = 0;
  bool fInternalFormat = false;
  bool fDecodeBodyToParams = true;

  std::vector<THTTPHeader> fRawHeaders;
  std::vector<TNameValue> fNameValues;
  std::vector<THTTPCookie> fCookies;
  std::unique_ptr<TStream> fPostStream;
  THTTPCommandType fCommandType = THTTPCommandType::hcUnknown;
  std::string fDocument, fRawPath, fURI, fCommand, fRawHTTPCommand;
  std::string fVersion;
  int fVersionMajor = 0, fVersionMinor = 0;
  std::string fRemoteIP, fHost;
  bool fAuthExists = false;
  std::string fAuthUsername, fAuthPassword;
  std::string fQueryParams, fFormParams, fUnparsedParams;
  std::string fContentType, fCharSet, fAcceptLanguage, fCacheControl;
};

// ---------------------------------------------------------------------------
// The response

// Owned by the HTTP execution, like the request it answers. The output, the
// request and the MIME table are not owned and outlive the response.
class THTTPResponse : public TObjectImplements, public IResponse {
 public:
  THTTPResponse(THTTPOutput& output, THTTPRequest& request, const TMimeTable& mimeTable);
  ~THTTPResponse() override;

  // IResponse
  int64_t GetTransactionID() override { return fTID; }
  TParameters& GetResults() override { return *fResults; }
  // Created with StoreStream on at the first call.
  TLargeDataList& GetData() override;
  // The content length when known, else the size counted while writing.
  int32_t GetSize() override;

  // The code and its reason phrase ("Unknown Response Code" for a code the
  // table lacks); 404 also closes the connection after the response.
  void SetResponseNo(int32_t code);
  int32_t GetResponseNo() const noexcept { return fResponseNo; }
  const std::string& GetResponseText() const noexcept { return fResponseText; }
  void SetResponseText(std::string text) { fResponseText = std::move(text); }
  // "Connection: close" or "keep-alive" from now on.
  void SetCloseConnection(bool close);
  bool GetCloseConnection() const noexcept { return fCloseConnection; }
  // 302 to the URL.
  void Redirect(std::string url);

  // Raises EHTTPHeaderError "Header has already been written." the second
  // time; nothing is written then. Completes the fields (401 for a realm,
  // the content type, the content length, the date), checks every header
  // line (EHTTPHeaderError before a byte leaves, the header then counting
  // as not written) and writes the status line, the header lines and one
  // "Set-Cookie" line per cookie in one write. Text goes out in the
  // declared charset: UTF-8 when CharSet is empty or UTF-8, ISO-8859-1 for
  // that charset; another one is refused with EHTTPHeaderError.
  void WriteHeader();
  // The header lines of the fields, in writing order.
  virtual std::vector<THTTPHeader> SetHeaders();
  // The header when not yet written, then the body (none for HEAD, 1xx,
  // 204 and 304): the content text in the declared charset, else the
  // content stream from its start (as much as the declared length says),
  // else code and reason. Clears the text and releases the stream.
  void WriteContent();
  // The answer to a processed request: a first payload marked to serve as
  // a file (SmartServeFile) or a stream (ServeStream) under its FileMime or
  // the MIME type of its FileExt; otherwise the results as JSON text (the
  // internal form when the request came in it), left for WriteHeader and
  // WriteContent.
  void WriteData();
  // Answers 404 (and closes) for a missing file or one that is not a
  // regular file, 304 when If-Modified-Since is within 2 seconds of the
  // file's time, and otherwise serves it with Date and Last-Modified. The
  // file is opened once and size and time come from that descriptor.
  // Returns the bytes served.
  int64_t SmartServeFile(const std::string& fileName);
  // Serves the file with its size as Content-Length and, without a content
  // type, the MIME type of its name (application/octet-stream when the
  // table knows none); 404 (nothing served) as above. An open failure other
  // than a missing file raises EFOpenError. A file that shrinks while it is
  // sent closes the connection after the response.
  virtual int64_t ServeFile(const std::string& fileName);
  // Serves the stream from its position, its size as Content-Length.
  virtual int64_t ServeStream(TStream& stream);

  // Frees the content stream when FreeContentStream is set; forgets it.
  void ReleaseContentStream();
  void SetContentStream(TStream* stream, bool freeContentStream = true);
  TStream* GetContentStream() const noexcept { return fContentStream; }
  void SetContentText(std::string text) { fContentText = std::move(text); }
  const std::string& GetContentText() const noexcept { return fContentText; }
  // A "charset" parameter of the text goes to CharSet.
  void SetContentType(std::string_view contentType);
  const std::string& GetContentType() const noexcept { return fContentType; }
  void SetCharSet(std::string charSet) { fCharSet = std::move(charSet); }
  const std::string& GetCharSet() const noexcept { return fCharSet; }
  // -1 for not known.
  void SetContentLength(int64_t length) noexcept;
  int64_t GetContentLength() const noexcept { return fContentLength; }
  bool HasContentLength() const noexcept { return fHasContentLength; }
  const std::string& GetConnection() const noexcept { return fConnectionHeader; }
  void SetDate(TDateTime utc) noexcept { fDate = utc; }
  TDateTime GetDate() const noexcept { return fDate; }
  void SetLastModified(TDateTime utc) noexcept { fLastModified = utc; }
  TDateTime GetLastModified() const noexcept { return fLastModified; }
  void SetLocation(std::string url) { fLocation = std::move(url); }
  const std::string& GetLocation() const noexcept { return fLocation; }
  // The server name, written as "Server" unless a custom "Server" line has
  // a value.
  void SetServer(std::string name) { fServer = std::move(name); }
  const std::string& GetServer() const noexcept { return fServer; }
  void SetCacheControl(std::string value) { fCacheControl = std::move(value); }
  const std::string& GetCacheControl() const noexcept { return fCacheControl; }
  void SetTransferEncoding(std::string value) { fTransferEncoding = std::move(value); }
  const std::string& GetTransferEncoding() const noexcept { return fTransferEncoding; }
  void SetAuthRealm(std::string realm) { fAuthRealm = std::move(realm); }
  const std::string& GetAuthRealm() const noexcept { return fAuthRealm; }
  std::vector<std::string>& WWWAuthenticate() noexcept { return fWWWAuthenticate; }
  std::vector<std::string>& ProxyAuthenticate() noexcept { return fProxyAuthenticate; }
  // The configured web response headers, written after the others.
  std::vector<THTTPHeader>& CustomHeaders() noexcept { return fCustomHeaders; }
  std::vector<THTTPCookie>& Cookies() noexcept { return fCookies; }
  void SetCookies(const std::vector<THTTPCookie>& cookies);
  bool HeaderHasBeenWritten() const noexcept { return fHeaderHasBeenWritten; }
  bool GetFreeContentStream() const noexcept { return fFreeContentStream; }
  void SetFreeContentStream(bool free) noexcept { fFreeContentStream = free; }

  int64_t GetCID() const { return fCID; }
  void SetCID(int64_t id) { fCID = id; }
  int64_t GetSID() const { return fSID; }
  void SetSID(int64_t id) { fSID = id; }
  void SetTID(int64_t id) { fTID = id; }
  void SetServerTime(double time) { fServerTime = time; }
  double GetServerTime() const { return fServerTime; }
  bool IsDataStored() const { return fData != nullptr; }

 private:
  // WriteHeader's checks and the header's bytes; the header counts as
  // written from then on.
  std::string HeaderBlock();
  bool Bodyless() const noexcept;
  // The content text in the declared charset.
  std::string EncodedContentText() const;
  int64_t ServeOpenFile(int fileDescriptor, int64_t size, const std::string& fileName);
  // `count` bytes from the stream's position, block by block; a short
  // stream raises EReadError.
  void WriteStream(TStream& stream, int64_t count);

  int64_t fTID = 0;
  int64_t fCID = 0, fSID = 0;
  Ref<TParameters> fResults;
  std::unique_ptr<TLargeDataList> fData;
  double fServerTime = 0;
  std::string fAuthRealm;
  THTTPOutput& fOutput;          // not owned
  THTTPRequest& fRequest;        // not owned
  const TMimeTable& fMimeTable;  // not owned: the socket server's
  int32_t fResponseNo = 0;
  std::string fResponseText;
  std::vector<THTTPCookie> fCookies;
  TStream* fContentStream = nullptr;
  std::string fContentText;
  bool fCloseConnection = false;
  bool fFreeContentStream = true;
  bool fHeaderHasBeenWritten = false;
  int64_t fSize = 0;

  std::string fContentType, fCharSet;
  int64_t fContentLength = -1;
  bool fHasContentLength = false;
  std::string fConnectionHeader;
  TDateTime fDate = 0, fLastModified = 0;
  std::string fLocation, fServer, fCacheControl, fTransferEncoding;
  std::vector<std::string> fWWWAuthenticate, fProxyAuthenticate;
  std::vector<THTTPHeader> fCustomHeaders;
};

}  // namespace kz
