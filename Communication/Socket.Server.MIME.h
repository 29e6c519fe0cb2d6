// The socket server's table of file extensions and their MIME types, which
// every HTTP response of the server looks its content type up in, and the
// reading of the system's mime.types files into it.
#pragma once

#include <iostream>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kz {

class TStrings;

// Extensions are held lower-case with their leading "."; "HTML", "html" and
// ".html" name the same entry. Thread-safe: lookups and listings may run at
// once from every connection thread, also while an entry is added.
class TMimeTable final {
 public:
  // With the built-in entries of the common web types.
  TMimeTable();
  TMimeTable(const TMimeTable&) = delete;
  TMimeTable& operator=(const TMimeTable&) = delete;

  // Adds the pair unless the extension is there already: the first type
  // given for an extension stays, and a duplicate raises nothing. An empty
  // extension or type is not added either. Returns whether it was added.
  bool Add(std::string_view extension, std::string_view mimeType);
  // The type of an extension (with or without its "."), ignoring case;
  // empty when the table does not know it.
  std::string MimeTypeOfExtension(std::string_view extension) const;
  // The type of a file by its extension: the part of the last path segment
  // from its last "." on (a file named ".html" has the extension ".html");
  // empty without an extension or when the table does not know it.
  std::string MimeTypeOfFile(std::string_view fileName) const;
  // Every pair as "extension=type", ordered by extension.
  std::vector<std::string> List() const;

 private:
  mutable std::shared_mutex fLock;
  std::map<std::string, std::string, std::less<>> fTypes;
};

// Reads a file in the mime.types form into `list` as "extension=type" lines
// (the extension lower-case with a "." in front, the type lower-case). Each
// line is a type followed by its extensions, separated by blanks or tabs;
// "#" starts a comment. A later line naming an extension again replaces its
// type. Writes "Loading MIME: <file name>" to `out` first; a missing or
// unreadable file adds nothing and is not reported.
void LoadMIME(const std::string& fileName, TStrings& list, std::ostream& out = std::cout);

// The system's mime.types files, in the order they are read.
const std::vector<std::string>& SystemMimeTypeFiles();

// Fills the server's table: the pairs of `files` read with LoadMIME into one
// list (a later file replaces an earlier file's type for an extension), then
// added to the table, where the built-in entries stay first. When
// `arguments` (the command line without the program name) carries the
// switch "-mime-trace" ("-" or "/", any letter case, the whole argument),
// writes every pair of the table to `out` as "MIME: extension=type".
void LoadServerMimeTable(TMimeTable& table, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& files = SystemMimeTypeFiles(),
                         std::ostream& out = std::cout);

}  // namespace kz
