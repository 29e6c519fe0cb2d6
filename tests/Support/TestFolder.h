// A fresh temporary folder per test, removed afterwards, with small file
// helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kz::testing_support {

class TTempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kz-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fDir = pattern + "/";
  }
  void TearDown() override { std::filesystem::remove_all(fDir); }

  // The path of `name` inside the folder.
  std::string PathOf(const std::string& name) const { return fDir + name; }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  std::string fDir;  // ends with "/"
};

}  // namespace kz::testing_support
