// The two bootstrap definition files of the installation ("$data.def" and
// "$class.def"), written into the application folder: each names its class
// and has one field.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "Common.ClassDefinition.h"
#include "Common.Environment.h"

namespace kz::testing {

inline void WriteBootstrapClassFiles() {
  const std::string dir = Environment().ApplicationDir();
  std::filesystem::create_directories(dir);
  for (const auto& [file, name] : {std::pair{"$data.def", "SYS$DATA"}, std::pair{"$class.def", "SYS$CLASS"}}) {
    TClassDefinition definition;
    definition.SetName(name);
    definition.GetFields()->Add(std::string(name) + "_FIELD", "", "Field", TDataClassField::Kind::Data,
                                TDataClassField::DataType::dtVarString, Variant(), 40);
    std::ofstream(dir + file) << definition.ToString();
  }
}

}  // namespace kz::testing
