/*
 * Exercises HTTP request parsing and response writing, first against in-memory objects and then
 * over real loopback connections. On the request side, raw headers are added, ProcessHeaders fills
 * the fields, SetDocument maps the path to a row, and ReadData merges the body into the parameters
 * already taken from the query. On the response side, a FakeHTTPOutput records each write, and
 * Split cuts the recorded bytes into header lines and body for the checks. The mapping fixtures
 * install the request mappings in SetUp, before a test sets a path. The last tests replace the
 * fake output with a TCP connection, once plain and once under TLS, to serve files larger than one
 * write.
 */
#include "Socket.HTTP.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <locale>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "../Support/TestCertificates.h"
#include "../Support/TestFolder.h"
#include "Common.Json.h"
#include "Common.Parameters.h"
#include "LoopbackPair.h"
#include "Server.Socket.h"
#include "Socket.Server.MIME.h"

namespace kz {
namespace {

// Keeps every write apart, so a test sees how the bytes were grouped.
class FakeHTTPOutput final : public THTTPOutput {
 public:
  using THTTPOutput::Write;
  // Joins the pieces of one call into a single entry, so writes.size() counts calls and not
  // pieces. The test that expects the whole header in one write depends on this.
  void Write(std::span<const std::string_view> pieces) override {
    std::string write;
    for (const std::string_view piece : pieces) write += piece;
    writes.push_back(std::move(write));
  }
  std::string All() const {
    std::string all;
    for (const std::string& write : writes) all += write;
    return all;
  }
  // One entry for each Write call, in call order; an empty vector therefore proves that nothing
  // was sent.
  std::vector<std::string> writes;
};

// The header block's lines (without the empty line) and what follows it.
struct TWire {
  // Lines without their CRLF; the first one is the status line.
  std::vector<std::string> lines;
  std::string body;
};

// Cuts at the first empty line. For "A\r\nB\r\n\r\nxy" the marker is found at 4, the lines are "A"
// and "B", and the body starts at 4 + 4 = 8. Without an empty line the test is marked as failed
// and the result stays empty.
TWire Split(const std::string& wire) {
  TWire split;
  const std::size_t end = wire.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << wire;
  if (end == std::string::npos) return split;
  // The CRLF that ends the last line is the first half of the marker at `end`, so the search
  // inside the loop finds one each time, and the step past it ends the loop.
  for (std::size_t at = 0; at < end;) {
    const std::size_t next = wire.find("\r\n", at);
    split.lines.push_back(wire.substr(at, next - at));
    at = next + 2;
  }
  split.body = wire.substr(end + 4);
  return split;
}

// Sets name and value only; a test that needs Path, HttpOnly or SameSite sets them on the returned
// cookie.
THTTPCookie Cookie(std::string name, std::string value) {
  THTTPCookie cookie;
  cookie.Name = std::move(name);
  cookie.Value = std::move(value);
  return cookie;
}

// Compares whole lines with exact case, so a differing value or an extra parameter counts as
// missing.
bool HasLine(const TWire& wire, const std::string& line) {
  return std::find(wire.lines.begin(), wire.lines.end(), line) != wire.lines.end();
}

// The ": " is part of the prefix, so a longer header name that merely begins with `name` does not
// match.
bool HasHeader(const TWire& wire, const std::string& name) {
  return std::any_of(wire.lines.begin(), wire.lines.end(),
                     [&](const std::string& line) { return line.starts_with(name + ": "); });
}

// GoogleTest builds a new fixture object for each test, so fOutput starts empty every time. Tests
// that loop over cases make a local output per case instead, to keep the writes of one case out of
// the next.
class HTTPObjects : public ::testing::Test {
 protected:
  void SetUp() override { InstallServerRequestMappings(); }

  // A request as the HTTP execution leaves it before ReadData.
  std::unique_ptr<THTTPRequest> Request(THTTPCommandType type, const std::string& path, const std::string& body = {},
                                        const std::string& contentType = "application/json",
                                        const std::string& query = {}) {
    // The steps follow a fixed order: headers are added before ProcessHeaders reads them, and the
    // query is decoded before the caller runs ReadData. An empty content type adds no header, and
    // an empty body leaves the post stream unset.
    auto request = std::make_unique<THTTPRequest>();
    request->SetCommandType(type);
    if (!contentType.empty()) request->AddRawHeader("Content-Type", contentType);
    request->ProcessHeaders();
    request->SetDocument(path);
    if (!body.empty()) {
      auto stream = std::make_unique<TMemoryStream>();
      stream->WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
      request->SetPostStream(std::move(stream));
    }
    // Query parameters go in first, so a body member of the same name can replace them later in
    // ReadData.
    request->DecodeAndSetParams(query);
    return request;
  }

  TMimeTable fMime;
  FakeHTTPOutput fOutput;
};

// ---------------------------------------------------------------------------
// Mapping

TEST_F(HTTPObjects, PathsMapToExactRowsThenTheLongestPattern) {
  // Each row gives a path, the expected request ID, the part of the path left over as the query,
  // and whether the body is decoded. "/app" hits its own row 10051, while "/app/run" falls to the
  // pattern row 10052 with "run" left over. "/Web/x" still matches the web pattern, but
  // "/RECORD/READ" misses the exact row and lands in the general row 12001 with its whole path as
  // the query. "*" maps to nothing and gives -1.
  const struct {
    const char* path;
    int32_t request;
    const char* query;
    bool decode;
  } cases[] = {
      {"/record/read", 109, "", true},
      {"/web/css/site.css", 12003, "css/site.css", false},
      {"/Web/x", 12003, "x", false},
      {"/index.html", 12001, "index.html", false},
      {"/app", 10051, "", true},
      {"/app/reports/run", 10052, "reports/run", false},
      {"/app/run", 10052, "run", false},
      {"/.well-known/acme-challenge/abc", 12002, "abc", false},
      {"/RECORD/READ", 12001, "RECORD/READ", false},
      {"*", -1, "", false},
  };
  for (const auto& c : cases) {
    THTTPRequest request;
    request.SetDocument("/record/read");  // a mapping before must not leak into the next
    request.SetDocument(c.path);
    EXPECT_EQ(request.GetRequestID(), c.request) << c.path;
    EXPECT_EQ(request.GetRequestQuery(), c.query) << c.path;
    EXPECT_EQ(request.GetDecodeBodyToParams(), c.decode) << c.path;
  }
  THTTPRequest request;
  request.SetDocument("/web/x");
  // The result is the pattern of the matched row, not the path that was asked for.
  EXPECT_EQ(request.GetRequest(), "/web/*");
  request.SetDocument("*");
  EXPECT_THROW(
      {
        try {
          // The inner try checks the message and then rethrows, because EXPECT_THROW can only
          // check the type.
          request.GetRequest();
        } catch (const Exception& error) {
          EXPECT_STREQ(error.what(), "Unrecoginzed THTTPRequest.Request");
          throw;
        }
      },
      Exception);
}

TEST_F(HTTPObjects, HeadersGiveFieldsIgnoringCase) {
  THTTPRequest request;
  // Names are matched in any case, while the values keep the case they came in. The quotes around
  // the charset are dropped.
  request.AddRawHeader("content-TYPE", "Application/JSON; Charset=\"UTF-8\"");
  // The 12 is the length of "anna:se:cret". The decoded text is split at its first colon, so the
  // password keeps the second one: "anna" and "se:cret".
  request.AddRawHeader("Authorization", "Basic " + EncodeBase64(std::span<const uint8_t>(
                                                       reinterpret_cast<const uint8_t*>("anna:se:cret"), 12)));
  request.AddRawHeader("Cookie", "sid=AB12; theme=dark");
  request.AddRawHeader("cache-control", "no-cache");
  request.AddRawHeader("HOST", "example.test:8080");
  request.ProcessHeaders();
  EXPECT_EQ(request.GetContentType(), "Application/JSON");
  EXPECT_EQ(request.GetCharSet(), "UTF-8");
  EXPECT_TRUE(request.GetAuthExists());
  EXPECT_EQ(request.GetAuthUsername(), "anna");
  EXPECT_EQ(request.GetAuthPassword(), "se:cret");
  ASSERT_EQ(request.Cookies().size(), 2u);
  EXPECT_EQ(request.Cookies()[1].Name, "theme");
  EXPECT_EQ(request.Cookies()[1].Value, "dark");
  EXPECT_EQ(request.GetCacheControl(), "no-cache");
  EXPECT_EQ(request.GetHost(), "example.test:8080");
  EXPECT_EQ(request.GetHeader("Cache-Control"), "no-cache");
}

TEST(HTTPTexts, QueryTextsAreURLDecoded) {
  THTTPRequest request;
  // Six parts between the ampersands give five values, since the empty part after "bad=%zz" is
  // dropped. "1+2%2B3" becomes "1 2+3": the plus turns into a space before %2B can produce a real
  // plus. "%zz" is no valid escape and stays as it is. "flag" has no value, whereas "empty=" has
  // one that is empty.
  request.DecodeAndSetParams("a=1+2%2B3&name=%C3%BC%3D&flag&bad=%zz&&empty=");
  const std::vector<THTTPRequest::TNameValue>& values = request.NameValues();
  ASSERT_EQ(values.size(), 5u);
  EXPECT_EQ(values[0].Value, "1 2+3");
  EXPECT_EQ(values[1].Value, "\xC3\xBC=");
  EXPECT_EQ(values[2].Name, "flag");
  EXPECT_FALSE(values[2].HasValue);
  EXPECT_EQ(values[3].Value, "%zz");
  EXPECT_TRUE(values[4].HasValue);
  // With false as second argument a plus stays a plus, as a path needs it. The cut-off escape "%2"
  // at the end is kept as text.
  EXPECT_EQ(DecodeURLText("/a%20b+c%2", false), "/a b+c%2");
}

TEST(HTTPTexts, DatesInAllThreeFormsAndBack) {
  TDateTime expected = 0;
  ASSERT_TRUE(TryEncodeDateTime({1994, 11, 6, 8, 49, 37, 0}, expected));
  // All three spellings name the same second; the two-digit year 94 has to come out as 1994, and
  // the third form pads the day with a space.
  for (const char* text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    TDateTime utc = 0;
    ASSERT_TRUE(ParseHTTPDate(text, utc)) << text;
    EXPECT_EQ(DateTimeToMilliseconds(utc), DateTimeToMilliseconds(expected)) << text;
  }
  // One defect per text: nothing at all, an unknown month, a day that February lacks, missing
  // seconds, and a zone other than GMT.
  for (const char* text : {"", "Sun, 06 Xyz 1994 08:49:37 GMT", "Sun, 31 Feb 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 08:49 GMT", "Sun, 06 Nov 1994 08:49:37 CET"}) {
    // The 5 is a marker: if parsing fails, the output argument has to keep its old value, which a
    // start value of 0 could not show as clearly.
    TDateTime utc = 5;
    EXPECT_FALSE(ParseHTTPDate(text, utc)) << text;
    EXPECT_EQ(utc, 5) << text;
  }
  EXPECT_EQ(FormatHTTPDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
  TDateTime leap = 0;
  // A leap day in its last second checks both the calendar and the weekday that the formatter
  // works out for itself.
  ASSERT_TRUE(TryEncodeDateTime({2024, 2, 29, 23, 59, 59, 0}, leap));
  EXPECT_EQ(FormatHTTPDate(leap), "Thu, 29 Feb 2024 23:59:59 GMT");
}

// ---------------------------------------------------------------------------
// Bodies

TEST_F(HTTPObjects, PlainBodyGivesParametersAndTheTransactionId) {
  // The query offers a, b and c twice; the body adds a again. The body's 1 replaces the query's 7,
  // the first c wins over "second", and b exists without a value. transactionId goes to its own
  // member and not into the parameters, which leaves three.
  auto request = Request(THTTPCommandType::hcPOST, "/record/read", R"({"transactionId":42,"a":1})", "application/json",
                         "a=7&b&c=x%20y&c=second");
  request->ReadData();
  TParameters& params = request->GetParams();
  EXPECT_EQ(request->GetTransactionID(), 42);
  EXPECT_FALSE(request->GetInternalFormat());
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(VarToStr(params.Value("a")), "1");
  ASSERT_TRUE(params.Exists("b"));
  EXPECT_FALSE(params.Get("b")->HasValue());
  EXPECT_EQ(VarToStr(params.Value("c")), "x y");
  EXPECT_FALSE(params.Exists("transactionId"));
}

TEST_F(HTTPObjects, BodyIsDecodedOnlyForJsonPostsUnderDecodingRows) {
  const std::string body = R"({"a":1})";
  // Decoding needs three things at once: POST or PUT, a JSON content type in any case and with any
  // charset, and a row that decodes bodies. Each false row breaks exactly one of them.
  const struct {
    THTTPCommandType type;
    const char* path;
    const char* contentType;
    bool decoded;
  } cases[] = {
      {THTTPCommandType::hcPOST, "/record/read", "application/json; charset=utf-8", true},
      {THTTPCommandType::hcPUT, "/record/read", "APPLICATION/JSON", true},
      {THTTPCommandType::hcGET, "/record/read", "application/json", false},
      {THTTPCommandType::hcPOST, "/app/run", "application/json", false},
      {THTTPCommandType::hcPOST, "/record/read", "text/plain", false},
  };
  for (const auto& c : cases) {
    auto request = Request(c.type, c.path, body, c.contentType, "q=1");
    request->ReadData();
    EXPECT_EQ(request->GetParams().Exists("a"), c.decoded) << c.path << " " << c.contentType;
    EXPECT_TRUE(request->GetParams().Exists("q")) << c.path << " " << c.contentType;
    // Whether decoded or not, the post stream still holds the whole body, so a handler can read
    // the raw bytes itself.
    EXPECT_EQ(request->GetPostStream()->GetSize(), static_cast<int64_t>(body.size()));
  }
}

TEST_F(HTTPObjects, BrokenBodiesRaiseTheirErrors) {
  {
    auto request = Request(THTTPCommandType::hcPOST, "/record/read", R"({"a":)");
    try {
      request->ReadData();
      FAIL() << "no error";
    } catch (const EJsonParseError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("Invalid JSON at offset ")) << error.what();
    }
  }
  // These bodies are well-formed JSON that fails later: an array where an object is needed, or a
  // transaction ID that is not an integer. The message quotes the JSON text, so a string appears
  // with its own quotes inside the single ones. The third row also shows that the member name is
  // matched in any case.
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {"[1,2]", "Invalid class typecast"},
      {R"({"a":1,"transactionId":"x"})", "'\"x\"' is not a valid integer value"},
      {R"({"a":1,"TransactionID":1.5})", "'1.5' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    auto request = Request(THTTPCommandType::hcPOST, "/record/read", c.body);
    try {
      request->ReadData();
      ADD_FAILURE() << c.body;
    } catch (const EJsonParseError& error) {
      // A parse error counts as a failure here, since only the later conversion may raise.
      ADD_FAILURE() << c.body << ": " << error.what();
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // Members are taken in the order of the text: "a" stands before the bad transactionId and is
  // already a parameter when the error is raised. Nothing is rolled back.
  auto request = Request(THTTPCommandType::hcPOST, "/record/read", R"({"a":1,"transactionId":"x"})");
  EXPECT_ANY_THROW(request->ReadData());
  EXPECT_TRUE(request->GetParams().Exists("a")) << "what was read before the error stays";
}

TEST_F(HTTPObjects, InternalBodySetsItsMembersAndNoHeaderField) {
  // tid, cid, sid and params are taken over, but members named after header fields must have no
  // effect. Otherwise a client could replace the host or the login that the headers gave simply by
  // naming them in the body.
  const std::string body =
      R"({"tid":7,"cid":8,"sid":9,"Host":"evil","AuthUsername":"root","AuthPassword":"x","Document":"/x",)"
      R"("ContentType":"text/html","params":[{"name":"p","value":"v"}]})";
  auto request = Request(THTTPCommandType::hcPOST, "/record/read", body);
  // Set before ReadData, so that the "Host" member in the body would have something to overwrite.
  request->SetHost("good.test");
  request->ReadData();
  EXPECT_TRUE(request->GetInternalFormat());
  EXPECT_EQ(request->GetTransactionID(), 7);
  EXPECT_EQ(request->GetCID(), 8);
  EXPECT_EQ(request->GetSID(), 9);
  EXPECT_EQ(VarToStr(request->GetParams().Value("p")), "v");
  EXPECT_EQ(request->GetHost(), "good.test");
  EXPECT_EQ(request->GetAuthUsername(), "");
  EXPECT_FALSE(request->GetAuthExists());
  EXPECT_EQ(request->GetDocument(), "/record/read");
  EXPECT_EQ(request->GetContentType(), "application/json");

  // And it is answered in the internal form.
  THTTPResponse response(fOutput, *request, fMime);
  // The response takes its form from the request: after an internal body the results come back as
  // an array under "results". A plain request gets them as members of the top-level object
  // instead.
  response.GetResults().Add("r", Variant(std::string("1")));
  response.WriteData();
  const TJsonValue answer = TJsonValue::Parse(response.GetContentText());
  ASSERT_NE(answer.Find("results"), nullptr) << response.GetContentText();
  EXPECT_TRUE(answer.Find("results")->IsArray());
}

TEST_F(HTTPObjects, InternalBodyCarriesPayloadsInsideTheText) {
  // A second request object plays the sender. It is turned into text and read back by another
  // request, so writer and reader are checked against each other.
  THTTPRequest sender;
  sender.SetTID(11);
  sender.GetParams().Add("p", Variant(std::string("v")));
  auto* bytes = new TMemoryStream();
  // The byte count is given explicitly because the zero byte in the middle would end a C string.
  // It also shows whether binary content survives the trip through JSON text.
  bytes->WriteBuffer("a\0c", 3);
  sender.GetData().Add(bytes, false, true, "", "", "", false, "memory");
  const std::string body = ObjectToString(&sender, {TSerializationOption::soPreferText, TSerializationOption::soJSON});
  // Stops here if the payload never reached the text, so a fault in writing is not mistaken for
  // one in reading.
  ASSERT_NE(TJsonValue::Parse(body).Find("data"), nullptr) << body;

  auto request = Request(THTTPCommandType::hcPOST, "/record/read", body);
  request->ReadData();
  EXPECT_TRUE(request->GetInternalFormat()) << body;
  EXPECT_EQ(request->GetTransactionID(), 11) << body;
  EXPECT_EQ(VarToStr(request->GetParams().Value("p")), "v") << body;
  ASSERT_EQ(request->GetData().Count(), 1) << body;
  TStream* received = request->GetData().Get(0)->GetStream();
  ASSERT_NE(received, nullptr) << body;
  std::string got(static_cast<std::size_t>(received->GetSize()), '\0');
  // Moves back to the first byte, so the read does not depend on where the stream was left.
  received->SetPosition(0);
  received->ReadBuffer(got.data(), static_cast<int64_t>(got.size()));
  EXPECT_EQ(got, std::string("a\0c", 3)) << body;
}

// ---------------------------------------------------------------------------
// Accept-Language

void CheckAcceptLanguages(const std::string& locale) {
  // Languages come out by falling quality, and equal qualities keep the order of the header:
  // "b;Q=0.1, c;q=0.5, d;q=0.5" gives c, d, b. A missing quality ranks as best, which puts fr
  // before "en;q=0.5". An unreadable one such as "abc" still ranks above 0.9, and empty entries
  // are dropped. The `locale` argument only labels failures; the caller must already have set the
  // locale.
  const struct {
    const char* header;
    const char* languages;
  } cases[] = {
      {"de-DE,de;q=0.9,en;q=0.8", "de-DE,de,en"},
      {"en;q=0.5, fr", "fr,en"},
      {"a;q=2,b", "a,b"},
      {"x;q=abc,y;q=0.9", "x,y"},
      {"fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7, *;q=0.5", "fr-CH,fr,en,de,*"},
      {"b;Q=0.1, c;q=0.5, d;q=0.5", "c,d,b"},
      {"", ""},
      {"en,,", "en"},
  };
  for (const auto& c : cases) {
    THTTPRequest request;
    request.AddRawHeader("Accept-Language", c.header);
    request.ProcessHeaders();
    EXPECT_EQ(request.GetAcceptLanguages(), c.languages) << c.header << " under " << locale;
  }
}

TEST_F(HTTPObjects, AcceptLanguagesBestFirst) { CheckAcceptLanguages("C"); }

// Under a locale with a decimal comma, a number parser that follows the locale would stop at the
// point and read 0.5 and 0.1 both as 0. The row "b;Q=0.1, c;q=0.5, d;q=0.5" would then give b, c,
// d.
TEST_F(HTTPObjects, AcceptLanguagesIgnoreACommaDecimalLocale) {
  // The global locale belongs to the whole process, so the old one is kept and put back on each
  // way out; later tests would otherwise run under it.
  const std::locale previous = std::locale::global(std::locale::classic());
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    try {
      std::locale::global(std::locale(name));
    } catch (const std::runtime_error&) {
      // std::locale throws for a name that is not installed, so the next candidate is tried. The
      // first one that works is enough.
      continue;
    }
    CheckAcceptLanguages(name);
    std::locale::global(previous);
    return;
  }
  std::locale::global(previous);
  GTEST_SKIP() << "no comma-decimal locale is installed";
}

// ---------------------------------------------------------------------------
// Header writing

TEST_F(HTTPObjects, EmptyAnswerGetsItsStatusAsJsonInOneWrite) {
  // No content is set, so the response falls back to its status text. "200 OK" is six characters
  // long, which is the Content-Length checked below.
  THTTPRequest request;
  request.SetCommandType(THTTPCommandType::hcGET);
  THTTPResponse response(fOutput, request, fMime);
  response.CustomHeaders().push_back({"X-Frame-Options", "DENY"});
  THTTPCookie cookie = Cookie("sid", "AB12");
  cookie.Path = "/";
  cookie.HttpOnly = true;
  cookie.SameSite = "Strict";
  response.Cookies().push_back(cookie);
  response.WriteHeader();
  ASSERT_EQ(fOutput.writes.size(), 1u);
  const TWire wire = Split(fOutput.writes[0]);
  EXPECT_TRUE(fOutput.writes[0].ends_with("\r\n\r\n"));
  EXPECT_EQ(wire.body, "");
  ASSERT_FALSE(wire.lines.empty());
  EXPECT_EQ(wire.lines[0], "HTTP/1.1 200 OK");
  EXPECT_TRUE(HasLine(wire, "Content-Type: application/json; charset=utf-8"));
  EXPECT_TRUE(HasLine(wire, "Content-Length: 6"));
  EXPECT_TRUE(HasHeader(wire, "Date"));
  // The header appears only when the connection is to be closed, which a plain 200 does not ask
  // for.
  EXPECT_FALSE(HasHeader(wire, "Connection"));
  EXPECT_TRUE(HasLine(wire, "X-Frame-Options: DENY"));
  EXPECT_EQ(wire.lines.back(), "Set-Cookie: sid=AB12; Path=/; HttpOnly; SameSite=Strict");
  // The header is already out, so this sends the body alone, as a second write.
  response.WriteContent();
  EXPECT_EQ(fOutput.writes.back(), "200 OK");

  try {
    response.WriteHeader();
    FAIL() << "second header";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Header has already been written.");
  }
  // Still two: the refused second header must not have sent anything before it raised.
  EXPECT_EQ(fOutput.writes.size(), 2u);
}

TEST_F(HTTPObjects, BodylessAnswersGetLengthZeroAndNoBody) {
  // HEAD is bodyless because of the command, the other rows because of their status code.
  const struct {
    THTTPCommandType type;
    int32_t code;
  } cases[] = {{THTTPCommandType::hcHEAD, 200},
               {THTTPCommandType::hcGET, 204},
               {THTTPCommandType::hcGET, 304},
               {THTTPCommandType::hcGET, 100}};
  for (const auto& c : cases) {
    FakeHTTPOutput output;
    THTTPRequest request;
    request.SetCommandType(c.type);
    THTTPResponse response(output, request, fMime);
    response.SetResponseNo(c.code);
    // Text is set on purpose, to show that it is dropped and that the length says 0 and not 7.
    response.SetContentText("ignored");
    response.WriteContent();
    const TWire wire = Split(output.All());
    EXPECT_TRUE(HasLine(wire, "Content-Length: 0")) << c.code;
    EXPECT_EQ(wire.body, "") << c.code;
  }
}

TEST_F(HTTPObjects, StatusLinesAndConnectionHeader) {
  // Among these codes only 404 closes the connection by itself. 599 stands for a code without a
  // known text and gets the general one.
  const struct {
    int32_t code;
    const char* status;
    bool closes;
  } cases[] = {
      {404, "HTTP/1.1 404 Not Found", true},
      {413, "HTTP/1.1 413 Request Entity Too Long", false},
      {414, "HTTP/1.1 414 Request-URI Too Long. 256 Chars max", false},
      {405, "HTTP/1.1 405 Method not allowed", false},
      {599, "HTTP/1.1 599 Unknown Response Code", false},
  };
  for (const auto& c : cases) {
    FakeHTTPOutput output;
    THTTPRequest request;
    THTTPResponse response(output, request, fMime);
    response.SetResponseNo(c.code);
    response.WriteContent();
    const TWire wire = Split(output.All());
    ASSERT_FALSE(wire.lines.empty());
    EXPECT_EQ(wire.lines[0], c.status);
    EXPECT_EQ(response.GetCloseConnection(), c.closes) << c.code;
    // Checks both directions: the header is there when the flag is set and absent when it is not.
    EXPECT_EQ(HasLine(wire, "Connection: close"), c.closes) << c.code;
  }
  FakeHTTPOutput output;
  THTTPRequest request;
  THTTPResponse response(output, request, fMime);
  response.Redirect("/login?next=%2F");
  response.SetServer("Korvella");
  // A custom header of the same name takes the place of the value given to SetServer, so only
  // "Configured" may appear.
  response.CustomHeaders().push_back({"Server", "Configured"});
  response.WriteHeader();
  const TWire wire = Split(output.All());
  EXPECT_EQ(wire.lines[0], "HTTP/1.1 302 Moved Temporarily");
  EXPECT_TRUE(HasLine(wire, "Location: /login?next=%2F"));
  EXPECT_TRUE(HasLine(wire, "Server: Configured"));
  EXPECT_FALSE(HasLine(wire, "Server: Korvella"));
}

TEST_F(HTTPObjects, RealmDemandsBasicAuthentication) {
  THTTPRequest request;
  THTTPResponse response(fOutput, request, fMime);
  // Setting a realm is enough: with no status or content given, the answer becomes a 401 with an
  // HTML body made from the status text.
  response.SetAuthRealm("Korvella");
  response.WriteContent();
  const TWire wire = Split(fOutput.All());
  EXPECT_EQ(wire.lines[0], "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(HasLine(wire, "WWW-Authenticate: Basic realm=\"Korvella\""));
  EXPECT_TRUE(HasLine(wire, "Content-Type: text/html; charset=utf-8"));
  EXPECT_EQ(wire.body, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
  EXPECT_TRUE(HasLine(wire, "Content-Length: " + std::to_string(wire.body.size())));
}

TEST_F(HTTPObjects, TextGoesOutInTheDeclaredCharset) {
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows; "\x9Fe" would be read as one escape.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e";  // "Grüße"
  // The text is held as UTF-8 and converted on the way out. It takes 7 bytes in UTF-8 but 5 in
  // iso-8859-1, so the length has to be counted after the conversion. An empty charset means
  // utf-8.
  const struct {
    const char* charSet;
    const char* contentType;
    std::string body;
  } cases[] = {
      {"", "Content-Type: text/html; charset=utf-8", text},
      {"iso-8859-1", "Content-Type: text/html; charset=iso-8859-1",
       "Gr\xFC\xDF"
       "e"},
  };
  for (const auto& c : cases) {
    FakeHTTPOutput output;
    THTTPRequest request;
    THTTPResponse response(output, request, fMime);
    response.SetCharSet(c.charSet);
    response.SetContentText(text);
    response.WriteContent();
    const TWire wire = Split(output.All());
    EXPECT_TRUE(HasLine(wire, c.contentType)) << c.charSet;
    EXPECT_EQ(wire.body, c.body) << c.charSet;
    EXPECT_TRUE(HasLine(wire, "Content-Length: " + std::to_string(c.body.size()))) << c.charSet;
    // Once written, the text is gone from the response.
    EXPECT_EQ(response.GetContentText(), "");
  }
}

TEST_F(HTTPObjects, HeaderInjectionIsRefusedBeforeAnyByte) {
  // Each case places a forbidden character in a different spot: line breaks in the location, a
  // cookie value and the content type, a space in a cookie name and a header name, and a zero byte
  // in a header value. A line break let through would start a header line of its own.
  const std::function<void(THTTPResponse&)> cases[] = {
      [](THTTPResponse& r) { r.SetLocation("/x\r\nSet-Cookie: a=b"); },
      [](THTTPResponse& r) { r.Cookies().push_back(Cookie("sid", "a\nb")); },
      [](THTTPResponse& r) { r.Cookies().push_back(Cookie("s d", "a")); },
      [](THTTPResponse& r) {
        r.CustomHeaders().push_back({"a b", "c"});
      },
      [](THTTPResponse& r) {
        // The length 3 keeps the zero byte inside the string; without it the value would end at
        // "c".
        r.CustomHeaders().push_back({"X-A", std::string("c\0d", 3)});
      },
      [](THTTPResponse& r) {
        r.SetContentType("text/plain\r\nX: y");
        r.SetContentText("x");
      },
  };
  int index = 0;
  for (const auto& change : cases) {
    FakeHTTPOutput output;
    THTTPRequest request;
    THTTPResponse response(output, request, fMime);
    // Called outside EXPECT_THROW, so the setters must accept the bad values; the check belongs to
    // WriteHeader.
    change(response);
    EXPECT_THROW(response.WriteHeader(), EHTTPHeaderError) << index;
    // The whole header has to be checked before the first byte leaves, or the client would be left
    // with half a header.
    EXPECT_TRUE(output.writes.empty()) << index;
    ++index;
  }
}

// ---------------------------------------------------------------------------
// Serving

class HTTPServing : public testing_support::TTempFolderTest {
 protected:
  // GoogleTest calls only this override, so the base set-up has to be called by hand, and first,
  // before a test uses the folder.
  void SetUp() override {
    TTempFolderTest::SetUp();
    InstallServerRequestMappings();
  }

  // Sets the file's modification time to whole seconds.
  void SetFileTime(const std::string& path, int64_t unixSeconds) {
    // The first entry is the access time, the second the modification time. Zero nanoseconds keep
    // the file time equal to what an HTTP date can express.
    const timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  TMimeTable fMime;
};

TEST_F(HTTPServing, IfModifiedSinceComparesByDistance) {
  const std::string path = PathOf("page.html");
  WriteFile(path, "<p>hello</p>");
  const int64_t fileTime = 1'700'000'000;
  SetFileTime(path, fileTime);
  // The offset is the header's date minus the file's time, in seconds. One second either way still
  // counts as unchanged. At three seconds the file is sent, even when the header's date is the
  // later one, so this is a test of distance and not of "newer than".
  const struct {
    int64_t offset;
    int32_t code;
  } cases[] = {{0, 304}, {1, 304}, {-1, 304}, {3, 200}, {-3, 200}};
  for (const auto& c : cases) {
    FakeHTTPOutput output;
    THTTPRequest request;
    request.SetCommandType(THTTPCommandType::hcGET);
    request.AddRawHeader("If-Modified-Since", FormatHTTPDate(UnixMillisecondsToDateTime((fileTime + c.offset) * 1000)));
    THTTPResponse response(output, request, fMime);
    const int64_t served = response.SmartServeFile(path);
    if (c.code == 304) {
      EXPECT_EQ(served, 0) << c.offset;
      EXPECT_EQ(response.GetResponseNo(), 304) << c.offset;
      // For a 304, SmartServeFile only sets the status and the caller writes the answer. When the
      // file is served, it has already written header and body itself, so the branch below calls
      // no WriteContent.
      response.WriteContent();
      const TWire wire = Split(output.All());
      EXPECT_EQ(wire.lines[0], "HTTP/1.1 304 Not Modified");
      EXPECT_EQ(wire.body, "") << c.offset;
      continue;
    }
    const TWire wire = Split(output.All());
    // The return value counts the body's bytes alone: "<p>hello</p>" has 12.
    EXPECT_EQ(served, 12) << c.offset;
    EXPECT_EQ(wire.lines[0], "HTTP/1.1 200 OK") << c.offset;
    EXPECT_TRUE(HasHeader(wire, "Date")) << c.offset;
    EXPECT_TRUE(HasLine(wire, "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT")) << c.offset;
    EXPECT_TRUE(HasLine(wire, "Content-Type: text/html")) << c.offset;
    EXPECT_TRUE(HasLine(wire, "Content-Length: 12")) << c.offset;
    EXPECT_EQ(wire.body, "<p>hello</p>") << c.offset;
  }
}

TEST_F(HTTPServing, AnythingButARegularFileIsNotFound) {
  std::filesystem::create_directory(PathOf("folder"));
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero has no end, so
  // a server that simply opened and read these paths would hang.
  ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
  for (const std::string& path : {PathOf("missing.txt"), PathOf("folder"), PathOf("fifo"), std::string("/dev/zero"),
                                  PathOf("missing/below.txt")}) {
    FakeHTTPOutput output;
    THTTPRequest request;
    THTTPResponse response(output, request, fMime);
    EXPECT_EQ(response.SmartServeFile(path), 0) << path;
    EXPECT_EQ(response.GetResponseNo(), 404) << path;
    EXPECT_TRUE(response.GetCloseConnection()) << path;
    // Nothing is sent yet: the response only carries the 404, and writing it is left to the
    // caller.
    EXPECT_TRUE(output.writes.empty()) << path;
    THTTPResponse direct(output, request, fMime);
    EXPECT_EQ(direct.ServeFile(path), 0) << path;
    EXPECT_EQ(direct.GetResponseNo(), 404) << path;
  }
}

TEST_F(HTTPServing, ServedPayloadTakesItsMimeType) {
  const std::string path = PathOf("report.bin");
  WriteFile(path, "%PDF-1.4");
  // The file is called .bin, yet the extension given with the payload decides the type, and an
  // explicit MIME type comes before both.
  const struct {
    const char* mime;
    const char* ext;
    const char* contentType;
  } cases[] = {
      {"application/x-own", ".pdf", "Content-Type: application/x-own"},
      {"", ".pdf", "Content-Type: application/pdf"},
  };
  for (const auto& c : cases) {
    FakeHTTPOutput output;
    THTTPRequest request;
    THTTPResponse response(output, request, fMime);
    response.GetData().Add(nullptr, false, false, path, c.ext, c.mime, true, "file");
    // Serves the payload at once, header included, so no WriteContent follows.
    response.WriteData();
    const TWire wire = Split(output.All());
    EXPECT_TRUE(HasLine(wire, c.contentType)) << c.ext << " " << c.mime;
    EXPECT_EQ(wire.body, "%PDF-1.4");
  }
  // A stream to serve, from its start.
  FakeHTTPOutput output;
  THTTPRequest request;
  THTTPResponse response(output, request, fMime);
  auto* stream = new TMemoryStream();
  // After this write the position stands at the end, so all seven bytes arrive only if serving
  // starts from the beginning of the stream.
  stream->WriteBuffer("{\"x\":1}", 7);
  response.GetData().Add(stream, false, true, "", ".json", "", true, "memory");
  response.WriteData();
  const TWire wire = Split(output.All());
  EXPECT_TRUE(HasLine(wire, "Content-Length: 7"));
  EXPECT_EQ(wire.body, "{\"x\":1}");
}

TEST_F(HTTPServing, ResultsAreWrittenInTheRequestsForm) {
  // This request never read an internal body, so the results become members of the top-level
  // object: "n" stands beside "transactionId", and there is no "results".
  THTTPRequest request;
  FakeHTTPOutput output;
  THTTPResponse response(output, request, fMime);
  response.SetTID(5);
  response.GetResults().Add("n", Variant(int32_t(3)));
  response.WriteData();
  EXPECT_EQ(response.GetContentType(), "application/json");
  EXPECT_EQ(response.GetCharSet(), "utf-8");
  const TJsonValue pretty = TJsonValue::Parse(response.GetContentText());
  ASSERT_NE(pretty.Find("n"), nullptr) << response.GetContentText();
  EXPECT_EQ(pretty.Find("transactionId")->Text(), "5");
  EXPECT_EQ(pretty.Find("results"), nullptr);
  response.WriteContent();
  const TWire wire = Split(output.All());
  EXPECT_TRUE(HasLine(wire, "Content-Length: " + std::to_string(wire.body.size())));
  EXPECT_EQ(TJsonValue::Parse(wire.body).Find("n")->Text(), "3");

  // Any other status keeps the text the dispatch set.
  FakeHTTPOutput other;
  THTTPResponse failed(other, request, fMime);
  // WriteData builds its JSON only for a successful answer; here it has to leave "boom" alone.
  failed.SetResponseNo(500);
  failed.SetContentText("boom");
  failed.WriteData();
  EXPECT_EQ(failed.GetContentText(), "boom");
}

// A 5 MiB file over a real connection, plain (sendfile) and inside TLS.
class HTTPServingOverLoopback : public HTTPServing, public ::testing::WithParamInterface<bool> {
 protected:
  // A loopback pair, inside TLS (verified against the test CA) when the
  // parameter says so.
  testing::TLoopbackPair MakePair() {
    auto pair = testing::MakeLoopbackPair();
    if (!GetParam()) return pair;
    const auto& certificates = testing::TTestCertificates::Get();
    fServerContext.use_certificate_chain_file(certificates.serverCert);
    fServerContext.use_private_key_file(certificates.serverKey, boost::asio::ssl::context::pem);
    fClientContext.load_verify_file(certificates.caCert);
    fClientContext.set_verify_mode(boost::asio::ssl::verify_peer);
    auto serverSide =
        std::async(std::launch::async, [&] { pair.server->StartTls(fServerContext, TTlsRole::tlsServer); });
    // A handshake needs both ends at work at once. The server's half runs on another thread while
    // this one does the client's.
    pair.client->StartTls(fClientContext, TTlsRole::tlsClient);
    // Waits for the server's half and rethrows its error here, so a pair is returned only when
    // both sides have finished.
    serverSide.get();
    EXPECT_TRUE(pair.server->IsTls());
    return pair;
  }

  // Members and not locals of MakePair, so the contexts last as long as the test that uses the
  // pair.
  boost::asio::ssl::context fServerContext{boost::asio::ssl::context::tls_server};
  boost::asio::ssl::context fClientContext{boost::asio::ssl::context::tls_client};
};

TEST_P(HTTPServingOverLoopback, LargeFileArrivesByteIdentical) {
  std::string bytes(5 << 20, '\0');
  // The fixed seed gives the same bytes on every run, and their irregular pattern would reveal a
  // block that was lost, repeated or moved.
  std::mt19937 random(7);
  for (char& byte : bytes) byte = static_cast<char>(random());
  const std::string path = PathOf("big.bin");
  WriteFile(path, bytes);

  auto pair = MakePair();
  // The client reads while the server writes, so neither side's buffers
  // need to hold the whole file.
  auto reading = std::async(std::launch::async, [&] {
    std::string header;
    // ReadLine returns lines without their ending, so an empty string marks the end of the header,
    // and the body can then be read by its exact size.
    for (std::string line = pair.client->ReadLine(8192); !line.empty(); line = pair.client->ReadLine(8192))
      header += line + "\n";
    return std::make_pair(header, pair.client->ReadString(bytes.size()));
  });
  THTTPRequest request(pair.server.get());
  request.SetCommandType(THTTPCommandType::hcGET);
  TTcpHTTPOutput output(*pair.server);
  THTTPResponse response(output, request, fMime);
  EXPECT_EQ(response.ServeFile(path), static_cast<int64_t>(bytes.size()));
  const auto [header, body] = reading.get();
  // 5 << 20 is 5,242,880.
  EXPECT_NE(header.find("Content-Length: 5242880\n"), std::string::npos) << header;
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print both 5 MiB strings.
  EXPECT_TRUE(body == bytes) << "the served bytes differ";
}

TEST_P(HTTPServingOverLoopback, PeerThatLeavesMidFileFailsTheServeAndNotTheProcess) {
  const std::string path = PathOf("big.bin");
  // 32 MiB is meant to exceed what the socket buffers take in, so the server is still sending when
  // the client goes.
  WriteFile(path, std::string(32 << 20, 'x'));
  auto pair = MakePair();
  auto leaving = std::async(std::launch::async, [&] {
    // Reading the first line proves that serving has begun, so the close falls into the middle of
    // the file and not before it.
    pair.client->ReadLine(8192);
    pair.client->Close(false);
  });
  THTTPRequest request;
  TTcpHTTPOutput output(*pair.server);
  THTTPResponse response(output, request, fMime);
  // On POSIX systems, writing to a connection whose peer has gone raises SIGPIPE, which ends a
  // process by default. The failure has to arrive as an exception instead.
  EXPECT_THROW(response.ServeFile(path), ETransportError);
  leaving.get();
}

// Runs each test twice, with false and then true, and names the runs "Plain" and "Tls" in place of
// a bare index.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, HTTPServingOverLoopback, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace kz
