// TKzServer::TConfiguration, the configuration file's location, ReadConfig
// and WriteConfig (see Server.h).
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <tuple>

#include "Common.Consts.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.IniFiles.h"
#include "Common.Log.h"
#include "Common.PasswordHash.h"
#include "Common.Text.h"
#include "Common.Utils.h"
#include "Server.h"

namespace kz {

namespace {

// Loads the server's settings from an INI file and writes the main ones back. ReadConfig hands
// over the encryption keys first, because the storage passwords are decrypted with them, then
// fills a local record, corrects its limits and publishes it through Assign in one step; Values
// gives out copies under the same lock. WriteConfig hands over the same keys before it encrypts,
// and saves through TConfigurationFile, which narrows the file's access mode. The file's text goes
// to the log only with its secret values masked.
constexpr std::string_view kSection = "Server";
// Has a fixed length, so the log does not tell how long the value is. It brings its own "=",
// because the masked line is cut just before that sign.
constexpr std::string_view kMask = "=**********";

// The keys whose values the configuration log never shows.
constexpr std::array<std::string_view, 8> kSecretKeys = {
    "DataStoragePassword", "FileStoragePassword", "CertPassword", "MainServerPassword",
    "PasswordKey",         "PasswordIV",          "FileEncryptKey", "FileEncryptIV"};

// A decimal integer, or a hexadecimal one after "$" or "0x"; a sign may
// lead either.
std::optional<int64_t> ParseInteger(std::string_view text) {
  // The sign is taken off before the prefix, so "-$10" gives -16 and "+0x1F" gives 31.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("$")) {
    base = 16;
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  // Refuses a lone sign or prefix, and a second sign as in "--5" or "$-5".
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The whole text has to be digits of the base: "15 min" and "12abc" give no value, and neither
  // does a number beyond 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // refused without one.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<int64_t>(magnitude);
  // The least int64_t has no positive counterpart, so it is returned directly; the cast and
  // negation serve the other values.
  return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
}

// Reads the keys of section "Server" by the file's rules: an absent text
// key keeps the default and a present one, even empty, replaces it; an
// integer or Boolean that does not read as an integer of the field's range
// keeps the default.
class TSettingsReader {
 public:
  explicit TSettingsReader(const TIniFile& ini) : fIni(ini) {}

  // The field's present value is passed as the fallback, so it must already hold its default when
  // this is called.
  void Text(std::string_view key, std::string& field) const { field = fIni.ReadString(kSection, key, field); }

  template <class T>
  void Integer(std::string_view key, T& field) const {
    // The range is tested before the cast, so a number too large for T, such as 70000 for a 16-bit
    // field, leaves the field alone instead of wrapping.
    const std::optional<int64_t> value = IntegerOf(key);
    if (value && *value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        static_cast<uint64_t>(*value) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
      field = static_cast<T>(*value);
  }

  void Boolean(std::string_view key, bool& field) const {
    // Every number but 0 means true. A word such as "true" is no integer and leaves the field as
    // it was.
    if (const std::optional<int64_t> value = IntegerOf(key)) field = *value != 0;
  }

  // Gives no value both for an absent key and for a text that is no integer, so callers treat the
  // two alike.
  std::optional<int64_t> IntegerOf(std::string_view key) const {
    if (!fIni.ValueExists(kSection, key)) return std::nullopt;
    return ParseInteger(fIni.ReadString(kSection, key, ""));
  }

 private:
  // Held by reference: the INI object must outlive the reader.
  const TIniFile& fIni;
};

// A stored password; a text that does not decrypt reads as empty.
std::string DecryptedPassword(const std::string& stored) {
  if (stored.empty()) return {};
  try {
    // Works with the password key in force, so HandOverKeys has to run first. Other kinds of
    // exception than EEncryptionError pass on to the caller.
    return DecryptPassword(stored);
  } catch (const EEncryptionError&) {
    return {};
  }
}

// The configured key pairs, checked before any of them replaces the keys in
// force, so a refused pair changes nothing.
void HandOverKeys(const TIniFile& ini) {
  // A key and its IV with the names of their settings, which the error texts need, and the
  // function that puts the two in force.
  struct TPair {
    std::string_view keyName, ivName;
    std::string key, iv;
    void (*set)(std::string_view, std::string_view);
  };
  // An absent setting takes the built-in constant. One that is present but empty reads as empty
  // and fails the length test below.
  TPair pairs[] = {
      {"PasswordKey", "PasswordIV", ini.ReadString(kSection, "PasswordKey", cDefaultPasswordKey),
       ini.ReadString(kSection, "PasswordIV", cDefaultPasswordIV), &SetPasswordKey},
      {"FileEncryptKey", "FileEncryptIV", ini.ReadString(kSection, "FileEncryptKey", cDefaultFileEncryptKey),
       ini.ReadString(kSection, "FileEncryptIV", cDefaultFileEncryptIV), &SetFileEncryptKey}};
  // Builds the exception and leaves the throw to the caller. The text names the setting and the
  // file but not the value.
  const auto refuse = [&](std::string_view setting, std::string_view need) {
    return EServerError(fmt::format("The server setting {} in {} cannot be used: it must have at least {} bytes.",
                                    setting, ini.FileName(), need));
  };
  for (const TPair& pair : pairs) {
    // Lengths are counted in bytes. With a good password pair and a FileEncryptKey of 20 bytes the
    // loop throws here, and the setters further down have not been called for either pair.
    if (pair.key.size() < 32) throw refuse(pair.keyName, "32");
    if (pair.iv.size() < 16) throw refuse(pair.ivName, "16");
  }
  for (const TPair& pair : pairs) {
    try {
      pair.set(pair.key, pair.iv);
    } catch (const EEncryptionError& error) {
      throw EServerError(fmt::format("The server setting {} or {} in {} cannot be used: {}", pair.keyName,
                                     pair.ivName, ini.FileName(), error.what()));
    }
  }
}

// The cost of new password hashes: passes, and memory in MiB. A pair the
// hash cannot use leaves the defaults in force.
void HandOverPasswordHashCost(const TSettingsReader& read) {
  // Starts with the default cost, so a file that gives only one of the two keys keeps the default
  // for the other.
  TPasswordHashCost cost;
  std::size_t memoryMiB = cost.MemoryBytes >> 20;
  read.Integer("PasswordHashIterations", cost.Iterations);
  read.Integer("PasswordHashMemory", memoryMiB);
  // A number of MiB whose bytes do not fit std::size_t becomes 0 instead of wrapping round to some
  // small amount. With 64 bits the largest number that passes is 17592186044415; an ordinary 64
  // becomes 67108864 bytes.
  cost.MemoryBytes = memoryMiB > (std::numeric_limits<std::size_t>::max() >> 20) ? 0 : memoryMiB << 20;
  try {
    SetPasswordHashCost(cost);
  } catch (const Exception&) {
    // Both parts go back to the defaults together, even when only one of them was unusable.
    SetPasswordHashCost({});
  }
}

// The file's text with everything from the "=" on replaced on each line
// whose key is a secret, whatever its section.
std::string MaskedConfigurationText(const std::string& text) {
  std::string masked;
  masked.reserve(text.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool lineFeed = end != std::string::npos;
    if (!lineFeed) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // The line is cut before the line feed but may still end in a carriage return. Masking would
    // swallow it, so it is noted here and put back after the mask.
    const bool carriageReturn = line.ends_with('\r');
    const std::size_t equals = line.find('=');
    bool secret = false;
    if (equals != std::string_view::npos) {
      // Blanks around the key and its letter case do not matter, so a line such as " certpassword
      // = x" is masked as well.
      const std::string_view key = Trim(line.substr(0, equals));
      for (std::string_view name : kSecretKeys) secret = secret || SameText(key, name);
    }
    if (secret) {
      masked.append(line.substr(0, equals)).append(kMask);
      if (carriageReturn) masked += '\r';
    } else {
      masked.append(line);
    }
    if (lineFeed) masked += '\n';
    // On a last line without a line feed, end is the text's size, so start moves past it and the
    // loop ends.
    start = end + 1;
  }
  return masked;
}

// Binary mode keeps the line ends as they are in the file. A file that cannot be opened gives an
// empty text, not an exception.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the missing folders down to the path itself, or down to its parent when the path names a
// file: "/srv/db/main.db" as a file creates "/srv/db". An empty or relative path is left alone,
// and a failure to create is ignored, so the caller cannot rely on the folder being there.
void CreateFolderOfAbsolutePath(const std::string& path, bool pathIsFile) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  if (path.empty() || !target.is_absolute()) return;
  std::error_code ignored;
  fs::create_directories(pathIsFile ? target.parent_path() : target, ignored);
}

}  // namespace

// The configuration file as WriteConfig writes it: mode 0600 whatever the
// old file's mode, then the server's own hook.
class TKzServer::TConfigurationFile final : public TIniFile {
 public:
  // Keeps a reference to the server, which must outlive this object.
  TConfigurationFile(std::string fileName, TKzServer& server) : TIniFile(std::move(fileName)), fServer(server) {}

 protected:
  void BeforeReplace(const std::string& temporaryPath) override {
    // The mode is set on the temporary file, before it takes the configuration's name, so the new
    // content does not appear under that name with wider access. If this fails, the exception
    // comes before the hook is called.
    if (::chmod(temporaryPath.c_str(), 0600) != 0)
      throw EServerError(fmt::format("Cannot restrict the access of {}: {}", temporaryPath, std::strerror(errno)));
    fServer.BeforeConfigurationReplace(temporaryPath);
  }

 private:
  TKzServer& fServer;
};

// Blanks what Values returns until the first Assign, overriding the defaults a new TValues brings.
// ReadConfig starts from a TValues of its own, so these zeros do not serve as its fallbacks.
TKzServer::TConfiguration::TConfiguration() {
  TValues& v = fValues;
  for (std::string* text :
       {&v.Name, &v.Type, &v.DataStorageDriver, &v.DataStorageHost, &v.DataStorageCharset, &v.DataStorageName,
        &v.DataStorageUserName, &v.FileStorageDriver, &v.FileStorageHost, &v.FileStorageCharset,
        &v.FileStorageName, &v.BindAddress})
    text->clear();
  v.Port = 0;
  v.SessionTimeout = 0;
  v.DataStorageUTC = v.FileStorageUTC = false;
  v.DataStoragePoolSize = v.FileStoragePoolSize = 0;
  v.MaxFrameSize = v.MaxFramePayloads = v.MaxFramePayloadSize = v.MaxHttpBodySize = v.MaxUnpackedFileSize = 0;
  v.MaxWebPackageSize = v.MaxWebPackageUnpackedSize = v.MaxWebPackageEntries = 0;
  v.LoginSecretLifetime = v.AppArgsFileLifetime = v.AppRunTimeout = 0;
  v.MaxConnections = v.MaxConnectionsPerAddress = 0;
}

// The record arrives by value, so any copying is done before the lock is taken and only a move
// happens under it. Replacing the whole record at once keeps readers from seeing old and new
// settings mixed.
void TKzServer::TConfiguration::Assign(TValues values) {
  std::lock_guard<std::mutex> hold(fLock);
  fValues = std::move(values);
}

// Returns a copy made under the lock. The caller holds a snapshot that a later Assign does not
// change.
TKzServer::TConfiguration::TValues TKzServer::TConfiguration::Values() {
  std::lock_guard<std::mutex> hold(fLock);
  return fValues;
}

// The part after the last dot of the instance name is exchanged for "vl": "east.1" gives
// "east.vl". Without a dot, rfind returns npos and substr takes the whole name. The folder is
// joined without a separator, so it has to end with one.
std::string TKzServer::ConfigurationFileName() {
  const std::string instance = GetInstanceName();
  const std::string& folder = Environment().ApplicationDir();
  if (instance.empty()) return folder + "server.vl";
  const std::size_t dot = instance.rfind('.');
  return folder + instance.substr(0, dot) + ".vl";
}

// A missing file is logged and leaves the configuration in force as it was. A refused key leaves
// it so too, because the exception comes before Assign.
void TKzServer::ReadConfig() {
  const std::string path = ConfigurationFileName();
  std::error_code missing;
  // With the error code given, a path that cannot be examined also counts as missing instead of
  // throwing.
  if (!std::filesystem::exists(path, missing)) {
    Log()->LogError("Server configuration file " + path + " does not exist.\r\n", "");
    return;
  }
  const TIniFile ini(path);
  // Must come before the DecryptedPassword calls below, which use the key set here.
  HandOverKeys(ini);

  const TSettingsReader read(ini);
  // Starts with the defaults of TValues. Nothing is visible to other threads until this record is
  // complete and assigned.
  TConfiguration::TValues v;
  read.Text("Name", v.Name);
  read.Text("Type", v.Type);
  read.Integer("Port", v.Port);
  read.Integer("HttpPort", v.HttpPort);
  read.Integer("HttpsPort", v.HttpsPort);
  read.Text("WebRoot", v.WebRoot);
  read.Text("WebStatic", v.WebStatic);
  read.Text("Web404", v.Web404);
  std::string headers;
  read.Text("WebResponseHeaders", headers);
  // The file spells a line break as a backslash and an "n". The form with a blank after it is
  // replaced first: "A: 1\n B: 2" becomes two lines with no blank before "B". In the reverse order
  // that blank would stay.
  ReplaceAll(headers, "\\n ", "\n");
  ReplaceAll(headers, "\\n", "\n");
  v.WebResponseHeaders = SplitString(headers, '\n');
  read.Text("Cert", v.Cert);
  read.Text("CertKey", v.CertKey);
  read.Text("CertPassword", v.CertPassword);
  read.Text("RootCert", v.RootCert);
  // Read as a signed number: 0, 1 and negative values all mean the least.
  if (const std::optional<int64_t> timeout = read.IntegerOf("SessionTimeout")) {
    // 15 stays 15 and -3 becomes 2. A number above 4294967295 fits neither branch and keeps the
    // default.
    if (*timeout < 2)
      v.SessionTimeout = 2;
    else if (*timeout <= std::numeric_limits<uint32_t>::max())
      v.SessionTimeout = static_cast<uint32_t>(*timeout);
  }
  read.Text("LoadBalancing", v.LoadBalancing);
  read.Text("DataStorageDriver", v.DataStorageDriver);
  read.Text("DataStorageHost", v.DataStorageHost);
  read.Text("DataStorageName", v.DataStorageName);
  read.Text("DataStorageCharset", v.DataStorageCharset);
  read.Boolean("DataStorageUTC", v.DataStorageUTC);
  read.Text("DataStorageUserName", v.DataStorageUserName);
  read.Text("DataStoragePassword", v.DataStoragePassword);
  // The field holds the encrypted text for a moment and the plain password from here on, or
  // nothing if the text does not decrypt.
  v.DataStoragePassword = DecryptedPassword(v.DataStoragePassword);
  read.Text("FileStorageDriver", v.FileStorageDriver);
  read.Text("FileStorageHost", v.FileStorageHost);
  read.Text("FileStorageName", v.FileStorageName);
  read.Text("FileStorageCharset", v.FileStorageCharset);
  read.Boolean("FileStorageUTC", v.FileStorageUTC);
  read.Text("FileStorageUserName", v.FileStorageUserName);
  read.Text("FileStoragePassword", v.FileStoragePassword);
  v.FileStoragePassword = DecryptedPassword(v.FileStoragePassword);
  read.Text("CommandReadAccess", v.CommandReadAccess);
  read.Text("CommandWriteAccess", v.CommandWriteAccess);
  read.Boolean("CommandUseDllHost", v.CommandUseDllHost);
  read.Integer("MaxLogAge", v.MaxLogAgeInDays);
  read.Text("MainServer", v.MainServer);
  read.Text("MainServerUser", v.MainServerUser);
  read.Text("MainServerPassword", v.MainServerPassword);
  read.Text("LetsEncrypt", v.LetsEncrypt);

  read.Integer("DataStoragePoolSize", v.DataStoragePoolSize);
  read.Integer("FileStoragePoolSize", v.FileStoragePoolSize);
  // A pool size of 0 or less is raised to 1, unlike the limits below, which go back to their
  // defaults.
  v.DataStoragePoolSize = std::max(v.DataStoragePoolSize, 1);
  v.FileStoragePoolSize = std::max(v.FileStoragePoolSize, 1);
  // A limit of 0 or less would refuse everything: it keeps the default.
  const TConfiguration::TValues defaults;
  // The first tuple fixes the type for the braced entries after it, so the fields in one list must
  // share a type. The entries are copied, but each holds a pointer, so the loop still writes into
  // the record.
  for (auto [key, field, fallback] : {std::tuple{"MaxFrameSize", &v.MaxFrameSize, defaults.MaxFrameSize},
                                      {"MaxFramePayloads", &v.MaxFramePayloads, defaults.MaxFramePayloads},
                                      {"MaxFramePayloadSize", &v.MaxFramePayloadSize, defaults.MaxFramePayloadSize},
                                      {"MaxHttpBodySize", &v.MaxHttpBodySize, defaults.MaxHttpBodySize},
                                      {"MaxUnpackedFileSize", &v.MaxUnpackedFileSize, defaults.MaxUnpackedFileSize},
                                      {"MaxWebPackageSize", &v.MaxWebPackageSize, defaults.MaxWebPackageSize},
                                      {"MaxWebPackageUnpackedSize", &v.MaxWebPackageUnpackedSize,
                                       defaults.MaxWebPackageUnpackedSize},
                                      {"MaxWebPackageEntries", &v.MaxWebPackageEntries, defaults.MaxWebPackageEntries}}) {
    read.Integer(key, *field);
    if (*field < 1) *field = fallback;
  }
  read.Text("BindAddress", v.BindAddress);
  // The same rule for the remaining limits: 0 does not switch a limit off but brings its default
  // back.
  for (auto [key, field, fallback] :
       {std::tuple{"MaxConnections", &v.MaxConnections, defaults.MaxConnections},
        {"MaxConnectionsPerAddress", &v.MaxConnectionsPerAddress, defaults.MaxConnectionsPerAddress},
        {"LoginSecretLifetime", &v.LoginSecretLifetime, defaults.LoginSecretLifetime},
        {"AppArgsFileLifetime", &v.AppArgsFileLifetime, defaults.AppArgsFileLifetime},
        {"AppRunTimeout", &v.AppRunTimeout, defaults.AppRunTimeout}}) {
    read.Integer(key, *field);
    if (*field < 1) *field = fallback;
  }
  read.Text("TrustedProxies", v.TrustedProxies);
  read.Text("AllowedOrigins", v.AllowedOrigins);
  read.Boolean("AllowPlainNodeLinks", v.AllowPlainNodeLinks);
  HandOverPasswordHashCost(read);

  // Copied before the record is moved away, because the name is needed once more after Assign.
  const std::string name = v.Name;
  fConfiguration.Assign(std::move(v));
  SetSystemName(name);

  struct stat status {};
  // The bits 077 are the rights of the group and of others: mode 0640 gives the warning, 0600 does
  // not. The start goes on either way, and a failed stat just skips the test.
  if (::stat(path.c_str(), &status) == 0 && (status.st_mode & 077) != 0)
    Log()->LogOperation(fmt::format(
        "Warning: the server configuration file {} can be read by other users (mode {:04o}); it holds passwords "
        "and should have mode 0600.",
        path, status.st_mode & 07777));
  // The file is read again as plain text, so the log shows what stands in it, unknown keys and
  // rejected values included, and not the values that took effect.
  Log()->LogOperation("Server configuration:\r\n" + MaskedConfigurationText(FileText(path)));
}

// Works on the file's present content, so keys that are not set here stay. The configuration in
// force is not touched: the new settings count only after ReadConfig has run.
void TKzServer::WriteConfig(const std::string& name, int32_t port, int32_t httpPort, int32_t httpsPort,
                            const std::string& databaseKind, const std::string& databaseHost,
                            const std::string& databaseName, const std::string& databaseUser,
                            const std::string& databasePassword, const std::string& archivePath,
                            const std::string& loadBalancing, const std::string& commandReadAccess,
                            const std::string& commandWriteAccess, const std::string& mainServer,
                            const std::string& mainServerUser, const std::string& mainServerPassword) {
  TConfigurationFile ini(ConfigurationFileName(), *this);
  // The password below must decrypt with the key that ReadConfig will hand
  // over; the keys themselves are never written.
  HandOverKeys(ini);
  // Generated once; later calls find the ID in the file and keep it.
  if (ini.ReadString(kSection, "ID", "").empty()) ini.WriteString(kSection, "ID", NewUnicodeGuid());

  ini.WriteString(kSection, "Name", name);
  ini.WriteInteger(kSection, "Port", port);
  ini.WriteInteger(kSection, "HttpPort", httpPort);
  ini.WriteInteger(kSection, "HttpsPort", httpsPort);
  ini.WriteString(kSection, "Cert", "cert.pem");
  ini.WriteString(kSection, "CertKey", "key.pem");
  ini.WriteString(kSection, "CertPassword", "");
  ini.WriteInteger(kSection, "SessionTimeout", 15);
  ini.WriteString(kSection, "DataStorageDriver", "korvella." + AsciiLowerCase(databaseKind));
  ini.WriteString(kSection, "DataStorageHost", databaseHost);
  ini.WriteString(kSection, "DataStorageName", databaseName);
  ini.WriteString(kSection, "DataStorageUserName", databaseUser);
  // The Base64 text breaks its lines; an INI value must be one line, and the
  // reader ignores line breaks.
  std::string cipher = CryptPassword(databasePassword);
  ReplaceAll(cipher, "\r\n", "");
  ini.WriteString(kSection, "DataStoragePassword", cipher);
  ini.WriteString(kSection, "FileStorageDriver", "builtin");
  ini.WriteString(kSection, "FileStorageHost", archivePath);
  ini.WriteString(kSection, "LoadBalancing", loadBalancing);
  ini.WriteString(kSection, "CommandReadAccess", commandReadAccess);
  ini.WriteString(kSection, "CommandWriteAccess", commandWriteAccess);
  ini.WriteString(kSection, "MainServer", mainServer);
  ini.WriteString(kSection, "MainServerUser", mainServerUser);
  ini.WriteString(kSection, "MainServerPassword", mainServerPassword);
  // This is where the file is replaced and BeforeReplace runs. If it throws, the folders below are
  // not created.
  ini.UpdateFile();

  // The database name is treated as a file, so only its parent folder is created; the archive path
  // is a folder itself. A database name that is no absolute path, such as "main", creates nothing.
  CreateFolderOfAbsolutePath(databaseName, true);
  CreateFolderOfAbsolutePath(archivePath, false);
}

// Does nothing here. The call comes after the temporary file's mode has been narrowed and before
// it replaces the configuration, so file changes made at this point become part of the
// replacement.
void TKzServer::BeforeConfigurationReplace(const std::string&) {}

}  // namespace kz
