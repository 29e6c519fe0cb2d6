/*
 * Checks that a structured error survives being turned into text and raised again from it.
 * ErrorText writes the data lines, RaiseException picks the class to throw from the text alone,
 * and ExpectRaised catches the result and passes it on for comparison with the original. Text that
 * names no registered class must come back as the general Exception, with the text itself as its
 * message. The remaining cases cover errors built without data lines and the mapping between
 * severities and their names.
 */
#include "Common.Exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kz {
namespace {

// Runs `raise` and hands the caught exception to `check`; fails when nothing
// or something else is raised.
template <class E>
void ExpectRaised(const std::function<void()>& raise, const std::function<void(const E&)>& check) {
  // The handler for E stands first, because the std::exception handler would otherwise take the
  // expected exception as well. A class derived from E matches too, so a test that needs to
  // exclude descendants has to check that in its own callback.
  try {
    raise();
    // ADD_FAILURE records the failure without throwing, so neither handler below sees it.
    ADD_FAILURE() << "nothing was raised";
  } catch (const E& e) {
    check(e);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "raised another class: " << e.what();
  }
}

TEST(EBaseError, StructuredTextHasTheSevenLinesInOrder) {
  // The constructor receives no module name, yet the text below has a Module line, so the error
  // fills that one in by itself.
  const EServerError error("TDataStorage", "DataStorage.StartTransaction", -1, TErrorSeverity::esWarning,
                           "no free driver");
  EXPECT_EQ(error.ErrorText(),
            "ExceptionClass=EServerError###\r\n"
            "Module=Common.Tests###\r\n"
            "Class=TDataStorage###\r\n"
            "Method=DataStorage.StartTransaction###\r\n"
            "ErrorCode=-1###\r\n"
            "Severity=esWarning###\r\n"
            "Description=no free driver###\r\n");
  EXPECT_EQ(error.Message(), "no free driver");
  EXPECT_EQ(error.ExceptionClass(), "EServerError");
  EXPECT_EQ(error.Class_(), "TDataStorage");
  // The code goes in as the number -1 and is read back as text, just as it stands in its data
  // line.
  EXPECT_EQ(error.ErrorCode(), "-1");
  EXPECT_EQ(error.Severity(), TErrorSeverity::esWarning);
}

TEST(EBaseError, FormattingConstructorFillsMessageAndDescription) {
  // The arguments after the format text fill its braces in order, and the finished text serves as
  // both the message and the description.
  const EClientError error("TSession", "Session.Login", 7, TErrorSeverity::esError, "User {} has {} tries", "bob", 3);
  EXPECT_EQ(error.Message(), "User bob has 3 tries");
  EXPECT_EQ(error.Description(), "User bob has 3 tries");
  // Data lines count from 0, so index 6 is the seventh and last line, the description.
  EXPECT_EQ(error.Data()->Get(6), "Description=User bob has 3 tries");
}

TEST(EBaseError, ClientErrorTextRaisesAgainAsTheSameClass) {
  // The description contains a CR LF and an equals sign on purpose. Only the full ### CR LF
  // separator may end a data line, and only the first equals sign may split a name from its value,
  // or part of this text would be lost.
  const EClientError original("TGrantee", "Grantee.Login", 42, TErrorSeverity::esCritical,
                              "Wrong password\r\nTry again = later");
  for (bool lowerCase : {false, true}) {
    std::string text = original.ErrorText();
    // The first match is the value of the ExceptionClass line. The replacement has the same 12
    // characters, so just the letter case changes, and the lookup of the class has to ignore it.
    if (lowerCase) text.replace(text.find("EClientError"), 12, "eclienterror");
    ExpectRaised<EClientError>([&] { EBaseError::RaiseException(text); },
                               [&](const EClientError& e) {
                                 EXPECT_EQ(e.Message(), "Wrong password\r\nTry again = later");
                                 EXPECT_EQ(e.Description(), original.Description());
                                 EXPECT_EQ(e.ErrorCode(), "42");
                                 EXPECT_EQ(e.Severity(), TErrorSeverity::esCritical);
                                 EXPECT_EQ(e.Method(), "Grantee.Login");
                               });
  }
  // A leading separator line is accepted too.
  ExpectRaised<EClientError>([&] { EBaseError::RaiseException("###\r\n" + original.ErrorText()); },
                             [](const EClientError& e) { EXPECT_EQ(e.ErrorCode(), "42"); });
}

TEST(EBaseError, UnregisteredOrMissingClassRaisesTheGeneralException) {
  // This class is not registered, so its text is complete and well formed but still cannot be
  // raised as ENotFoundError.
  const ENotFoundError notFound("TData", "Data.Read", 1, TErrorSeverity::esError, "no row");
  std::string expected = notFound.ErrorText();
  // Builds the expected message by turning each five-character separator into a bare CR LF. The
  // search restarts from the beginning every time and ends because a replacement never leaves a
  // new separator behind.
  for (size_t at; (at = expected.find("###\r\n")) != std::string::npos;) expected.replace(at, 5, "\r\n");

  // Text without a separator counts as one line and gains a closing CR LF, while empty text has no
  // line and stays empty.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {notFound.ErrorText(), expected},
      {"just a message", "just a message\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ExpectRaised<Exception>(
        [&] { EBaseError::RaiseException(c.text); },
        [&](const Exception& e) {
          // ExpectRaised<Exception> would also accept a structured error, so the cast rules that
          // out.
          EXPECT_EQ(dynamic_cast<const EBaseError*>(&e), nullptr) << "not a structured error";
          EXPECT_EQ(e.Message(), c.message);
        });
  }
}

TEST(EBaseError, RegisteredDescendantsRaiseAgain) {
  class ETestTransferError : public EBaseError {
   public:
    using EBaseError::EBaseError;
  };
  // Registration has to come before RaiseException. Without it the text would raise the general
  // Exception, as for the unregistered class above, and the handler for ETestTransferError would
  // not match.
  EBaseError::RegisterException<ETestTransferError>();
  const ETestTransferError sent("TConnection", "Connection.Read", 3, TErrorSeverity::esInfo, "lost");
  ExpectRaised<ETestTransferError>([&] { EBaseError::RaiseException(sent.ErrorText()); },
                                   [](const ETestTransferError& e) { EXPECT_EQ(e.Message(), "lost"); });
}

// Empty data lines keep their positions through ErrorText and RaiseException,
// also the first one, whose text starts like the optional leading separator.
TEST(EBaseError, TextWithEmptyLinesRaisesAgainWithTheSameLines) {
  // The case with an empty first line has eight lines. A reader that dropped the leading separator
  // would return seven, and every later index would be off by one.
  const struct {
    const char* name;
    std::vector<std::string> lines;
  } cases[] = {
      {"normal", {"ExceptionClass=EClientError", "Module=m", "Class=C", "Method=M", "ErrorCode=5", "Severity=esInfo",
                  "Description=d"}},
      {"empty first line", {"", "ExceptionClass=EClientError", "Module=m", "Class=C", "Method=M", "ErrorCode=5",
                            "Severity=esInfo", "Description=d"}},
      {"empty middle line", {"ExceptionClass=EClientError", "Module=m", "", "Method=M", "ErrorCode=5",
                             "Severity=esInfo", "Description=d"}},
      {"empty last line", {"ExceptionClass=EClientError", "Description=d", ""}},
      {"empty first and last", {"", "ExceptionClass=EClientError", ""}},
  };
  for (const auto& c : cases) {
    TStringList data;
    for (const std::string& line : c.lines) data.Add(line);
    // Built straight from the lines, so the error holds exactly these, with no missing line filled
    // in.
    const EClientError original(data);
    const std::string text = original.ErrorText();
    ExpectRaised<EClientError>([&] { EBaseError::RaiseException(text); },
                               [&](const EClientError& e) {
                                 // Both assertions leave the callback early, since the loop below
                                 // would otherwise use a null list or an index past its end.
                                 ASSERT_NE(e.Data(), nullptr) << c.name;
                                 ASSERT_EQ(e.Data()->Count(), static_cast<int32_t>(c.lines.size())) << c.name;
                                 for (int32_t i = 0; i < e.Data()->Count(); ++i) {
                                   EXPECT_EQ(e.Data()->Get(i), c.lines[static_cast<size_t>(i)]) << c.name;
                                   EXPECT_EQ(e.GetDataByIndex(i), original.GetDataByIndex(i)) << c.name;
                                 }
                                 EXPECT_EQ(e.Description(), original.Description()) << c.name;
                                 EXPECT_EQ(e.ErrorText(), text) << c.name;
                               });
  }

  // Only empty lines: no class to raise, so the general exception, one CR LF
  // per line.
  TStringList empty;
  // Three empty lines are written as three separators, and each of these turns into one CR LF in
  // the message.
  for (int i = 0; i < 3; ++i) empty.Add("");
  ExpectRaised<Exception>([&] { EBaseError::RaiseException(EClientError(empty).ErrorText()); },
                          [](const Exception& e) { EXPECT_EQ(e.Message(), "\r\n\r\n\r\n"); });
}

TEST(EBaseError, PlainErrorsAnswerTheStructuredProperties) {
  // An error built from a message alone has no data lines, so Data is null and each property falls
  // back: the description to the message, the code to 0 and the severity to esError. ErrorText is
  // then the bare message without separators.
  const EServerError plain("plain message");
  EXPECT_EQ(plain.Data(), nullptr);
  EXPECT_EQ(plain.Description(), "plain message");
  EXPECT_EQ(plain.ErrorCode(), "0");
  EXPECT_EQ(plain.Severity(), TErrorSeverity::esError);
  EXPECT_EQ(plain.ErrorText(), "plain message");
}

TEST(EBaseError, SeverityNamesRoundTrip) {
  for (auto s : {TErrorSeverity::esInfo, TErrorSeverity::esWarning, TErrorSeverity::esError,
                 TErrorSeverity::esCritical}) {
    TErrorSeverity back{};
    // An assertion, because comparing the result of a failed lookup would tell nothing.
    ASSERT_TRUE(TryErrorSeverityFromName(ErrorSeverityName(s), back));
    EXPECT_EQ(back, s);
  }
  TErrorSeverity unchanged = TErrorSeverity::esInfo;
  EXPECT_FALSE(TryErrorSeverityFromName("esFatal", unchanged));
  TStringList lines;
  // SetText splits at plain line feeds here, so the severity reaches the error as a line of its
  // own with a name that no severity has.
  lines.SetText("ExceptionClass=EServerError\nSeverity=esFatal\nDescription=x");
  EXPECT_EQ(EServerError(lines).Severity(), TErrorSeverity::esError) << "an unknown name reads as esError";
}

}  // namespace
}  // namespace kz
