// One statement round trip through a driver library: parameter binding, the
// driver call, reading the rows and converting them into a record set. The
// scripted test driver stands in for a database, so the numbers are the
// server's own cost per call, to compare with the real drivers later.
#include <benchmark/benchmark.h>

#if defined(KZ_SCRIPTED_DRIVER_FULL)

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Common.Environment.h"
#include "Server.Storage.DataDriver.h"

using namespace kz;

namespace {

namespace fs = std::filesystem;

// The drivers folder of a private temporary root, holding the scripted driver.
const std::string& DriverName() {
  static const std::string name = [] {
    std::string dir = (fs::temp_directory_path() / "kz-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    static const std::string root = dir + "/";
    TEnvironmentRoots roots = TEnvironmentRoots::FromProcess();
    roots.ProgramPath = root + "bin/DataDriver.Bench";
    roots.SystemTempDir = root + "tmp/";
    roots.RunDataRoot = root + "run/";
    roots.LogDir = root + "log/";
    roots.HomeDir = root + "home/";
    SetEnvironmentRoots(roots);
    fs::create_directories(Environment().StorageDriverDir());
    fs::copy_file(KZ_SCRIPTED_DRIVER_FULL, Environment().StorageDriverDir() + "scripted.so");
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(root, ignored);
    });
    return std::string("scripted");
  }();
  return name;
}

std::string Script(int rows) {
  std::string script =
      "[Statement1]\nText=select ID, NAME, AMOUNT, AT from T where ID > :ID\nFields=ID,NAME,AMOUNT,AT\n"
      "Types=Int32,WideString,Double,DateTime\n";
  for (int r = 1; r <= rows; ++r)
    script += "Row" + std::to_string(r) + "=" + std::to_string(r) + ",name " + std::to_string(r) +
              ",12.5,2024-07-15 12:00:00\n";
  return script;
}

void ExecuteSQL(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const Ref<TDataDriver> driver =
      New<TDataDriver>(DriverName(), "BENCH", "", "", "", "UTF8", true, 1, Script(rows), nullptr);
  Ref<IParameters> parameters = New<TParameters>();
  parameters->Add("ID", Variant(0));
  for (auto _ : state) {
    Ref<IData> data = driver->AcquireTransaction(nullptr)->ExecuteSQL(
        "select ID, NAME, AMOUNT, AT from T where ID > :ID", parameters);
    benchmark::DoNotOptimize(data.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ExecuteSQL)->Arg(0)->Arg(1)->Arg(100);

}  // namespace

#endif
