// Adding a document with one inline file of 4 MiB through the document
// service, against decoding, hashing and durably writing the same bytes
// alone, in alternating rounds, on an embedded Firebird database with the
// built-in archive. The difference is what the service adds: the record,
// version and file rows with their commit, and the archive's ID counters
// and move of the file into its folder.
#include <benchmark/benchmark.h>

#if defined(KZ_FIREBIRD_DRIVER) && defined(KZ_MYSQL_DRIVER)

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "BenchRoot.h"
#include "Common.Environment.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Utils.h"
#include "FirebirdStorage.h"
#include "Interleaved.h"
#include "PrivateTestRoots.h"
#include "Server.Service.Document.h"
#include "Server.Service.Storage.h"
#include "Server.Storage.h"
#include "ServiceTestServer.h"

using namespace kz;

namespace {

constexpr std::size_t kContentSize = 4u << 20;

class TDocumentAdds {
 public:
  explicit TDocumentAdds(const std::string& folder)
      : fHarness([folder](const std::string& name) {
          return testing::NewEmbeddedFirebirdStorage(name, folder + name + ".fdb");
        }) {
    using enum TDataClassField::DataType;
    TClassDefinition root;
    testing::TServiceTestServer::AddField(root, "ID", dtFixString);
    for (const char* column : {"CLS", "VER", "VERC", "WVER", "WVERC", "CUSR", "OUSR"})
      testing::TServiceTestServer::AddField(root, column);
    for (const char* column : {"VERD", "WVERD", "CDAT"}) testing::TServiceTestServer::AddField(root, column, dtDateTime);
    for (const char* column : {"STATUS", "MAJOR", "MINOR"}) testing::TServiceTestServer::AddField(root, column, dtInteger);
    fStorage = fHarness.NewStorage("MAIN");
    const Ref<IDataClass> docs = fHarness.AddClass("DOCS", root, 0x200);
    fLetters = fHarness.AddClass("LETTERS", std::vector<std::string>{"TOPIC"}, 0x200, "DOCS");
    fHarness.Attach(docs, fStorage);
    fHarness.Attach(fLetters, fStorage);
    New<TStorageService>(fHarness.ServerRef(), Ref<IServerSession>(fHarness.Root().get()))
        ->DocumentSchema(fStorage, "DOCS")
        ->Write();

    const std::string archive = folder + "archive";
    std::filesystem::create_directories(archive);
    const Ref<TFileStorage> files = New<TFileStorage>(nullptr);
    files->SetName("FILES");
    files->SetDriver("builtin");
    files->SetHostName(archive);
    files->LoadDrivers();
    dynamic_cast<TStorage&>(*fStorage).SetFileStorage(Ref<IFileStorage>(files.get()));

    fSession = fHarness.NewSession("A11CE000000000000000000000000000", "alice");
    fService = New<TDocumentService>(fHarness.ServerRef(), Ref<IServerSession>(fSession.get()));
    std::vector<uint8_t> content(kContentSize);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    fBase64 = EncodeBase64(content);
    fFiles->AddFile("", "content.bin", "", "", 0, 0, "", 0, 1, "insert", "", TDocumentFileFlags{}, "", "")
        ->SetData(fBase64);
    fScratch = folder + "scratch/";
    std::filesystem::create_directories(fScratch);
  }
  ~TDocumentAdds() {
    std::filesystem::remove_all(fScratch);
    fService = nullptr;
    fSession = nullptr;
    fHarness.Close();
  }

  bool Add(int count) {
    for (int i = 0; i < count; ++i) {
      // The request as the request layer hands it over, its text in place:
      // the service reads the inline data and fills in the rest.
      TFileTransferItem& item = *fFiles->Get(0);
      item.SetFileID(fmt::format("{:032X}", ++fSerial));
      item.SetFilePath({});
      item.SetArchiveID({});
      const Ref<IParameters> attributes = ParametersFromArray({{"TOPIC", Variant("t")}});
      fService->DocumentAdd(fSession->AcquireTransaction(), fLetters, fmt::format("{:032X}", ++fSerial), attributes,
                            Ref<IFileTransfer>(fFiles.get()), true);
    }
    return true;
  }
  // What any store of the content does: decode, hash, write and flush.
  bool Direct(int count) {
    for (int i = 0; i < count; ++i) {
      const std::vector<uint8_t> bytes = DecodeBase64(fBase64);
      const std::string hash = HashDigestAsString(GetHashBytes(bytes));
      const std::string path = fScratch + fmt::format("{:032X}", ++fSerial);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || hash.size() != 64) return false;
      const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                           ::fsync(fd) == 0;
      ::close(fd);
      // Kept, as the archive keeps its contents: both sides leave the same
      // files in the page cache.
      if (!written) return false;
    }
    return true;
  }

 private:
  testing::TServiceTestServer fHarness;
  Ref<IStorage> fStorage;
  Ref<IDataClass> fLetters;
  Ref<testing::FakeServerSession> fSession;
  Ref<TDocumentService> fService;
  Ref<TFileTransfer> fFiles = New<TFileTransfer>();
  std::string fBase64, fScratch;
  uint64_t fSerial = 0;
};

void BM_DocumentAddAgainstDecodeHashWriteFirebird(benchmark::State& state) {
  bench_support::PrepareDriversRoot("DocumentAdd.Bench", KZ_FIREBIRD_DRIVER, KZ_MYSQL_DRIVER);
  TDocumentAdds adds(testing::PrivateTestRoot());
  bench_support::CompareInterleaved(state, {"DocumentAdd", "decode_hash_write", "an add failed"}, 5,
                                    [&adds](int count) { return adds.Add(count); },
                                    [&adds](int count) { return adds.Direct(count); });
}

BENCHMARK(BM_DocumentAddAgainstDecodeHashWriteFirebird)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
